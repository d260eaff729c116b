#pragma once
// The page layout: the whole HTML document around the page's component, which it takes as its
// children.

#include <string_view>

#include "web/html/component.h"

namespace layouts {

class Base final : public html::Component {
 public:
  // title must outlive every render of the layout.
  explicit Base(std::string_view title) : title(title) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override;

  std::string_view title;
};

}  // namespace layouts

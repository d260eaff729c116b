#pragma once
// A content page: its title as a heading.

#include <utility>

#include "internal/components/page/resource.h"
#include "web/html/component.h"

namespace pages {

class ContentPage final : public html::Component {
 public:
  explicit ContentPage(page::Page content) : content(std::move(content)) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override;

  page::Page content;
};

}  // namespace pages

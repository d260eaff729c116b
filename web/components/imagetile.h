#pragma once
// An image with content laid over it: the children of the tile lie over the picture.

#include <string_view>

#include "web/html/component.h"

namespace components {

class ImageTile final : public html::Component {
 public:
  // src must outlive every render of the tile.
  explicit ImageTile(std::string_view src) : src(src) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override;

  std::string_view src;
};

}  // namespace components

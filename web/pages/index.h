#pragma once
// The home page: one image tile per page of content.

#include <span>
#include <string_view>

#include "internal/components/page/resource.h"
#include "web/html/component.h"

namespace pages {

// What every home tile shows; a page's cover image plays no part yet.
inline constexpr std::string_view kPlaceholderImageURL = "https://picsum.photos/500/1000";

class Home final : public html::Component {
 public:
  // The pages must outlive every render of the component.
  explicit Home(std::span<const page::Page> pages) : pages(pages) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override;

  std::span<const page::Page> pages;
};

}  // namespace pages

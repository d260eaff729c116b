#pragma once
// The image of every home tile.

#include <string_view>

namespace pages {

// What every home tile shows; a page's cover image plays no part yet.
inline constexpr std::string_view kPlaceholderImageURL = "https://picsum.photos/500/1000";

}  // namespace pages

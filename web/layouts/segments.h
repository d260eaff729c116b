#pragma once
// The request path as the language links of the layout want it.

#include <span>
#include <string_view>

#include "platform/http/context.h"

namespace layouts {

// The recorded request path cut at every "/", empty pieces kept: n slashes give n + 1 segments,
// the empty path one empty segment. The list lives in the request's arena.
std::span<const std::string_view> PathSegments(const platform::http::Context& ctx);

}  // namespace layouts

#pragma once
// The request path as the language links of the layout want it.

#include <algorithm>
#include <new>
#include <span>
#include <string_view>

#include "internal/templer/middleware.h"
#include "platform/http/context.h"

namespace layouts {

// The recorded request path cut at every "/", empty pieces kept: n slashes give n + 1 segments,
// the empty path one empty segment. The list lives in the request's arena. Inline, since the
// layout asks for it once per language link of every page.
inline std::span<const std::string_view> PathSegments(const platform::http::Context& ctx) {
  std::string_view path = templer::Path(ctx);
  std::size_t n = std::count(path.begin(), path.end(), '/') + 1;
  auto* segments =
      static_cast<std::string_view*>(ctx.arena().Allocate(n * sizeof(std::string_view), alignof(std::string_view)));
  // One pass over the bytes: the pieces are a few bytes long, shorter than a search call is.
  const char* start = path.data();
  std::size_t i = 0;
  for (const char& c : path)
    if (c == '/') {
      ::new (&segments[i++]) std::string_view(start, static_cast<std::size_t>(&c - start));
      start = &c + 1;
    }
  ::new (&segments[i]) std::string_view(start, static_cast<std::size_t>(path.data() + path.size() - start));
  return {segments, n};
}

}  // namespace layouts

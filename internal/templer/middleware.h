#pragma once
// The request-path wrapper: records the request path as received in the request context, for the
// page layout, before the language prefix is stripped from the URL record.

#include <cstdint>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/handler.h"

namespace templer {

// The key kind of this package: a signed 64-bit integer of its own.
using ctxKey = std::int64_t;
inline constexpr platform::http::Kind ctxKeyKind{"templer::ctxKey"};
inline constexpr platform::http::Key pathKey = platform::http::Key::Int(ctxKeyKind, 0);

platform::http::HandlerPtr Middleware(platform::http::HandlerPtr next);

// The recorded request path without its leading "/"; the empty text (and an Error line) when the
// context holds none.
std::string_view Path(const platform::http::Context& ctx);

}  // namespace templer

#pragma once
// Readers of what the language-prefix middleware put into a request's context, for the page
// layout: the current language, the supported languages and the current path under another
// language. Texts they give live in the request's arena (or as long as the service).

#include <span>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/http/context.h"

namespace translate {

// The current language code, or the empty text when the context holds no text under languageKey.
std::string_view Language(const platform::http::Context& ctx);

// The service's language codes; an empty list (and an Error line) when the context holds no
// service.
std::span<const std::string_view> SupportedLanguages(const platform::http::Context& ctx);

// The path with the segments pp re-rooted under lang, without a leading "/": a first segment
// that is a supported code is replaced by lang. Without a service, pp joined alone (and an Error
// line). Every call logs "path for lang" first.
std::string_view PathForLang(const platform::http::Context& ctx, std::string_view lang,
                             std::span<const std::string_view> pp);

// The elements joined with "/" (leading empty ones skipped) and cleaned lexically; the empty text
// when every element is empty. Internal to the package; public for its tests.
std::string_view joinPath(platform::Arena& arena, std::span<const std::string_view> elems);

}  // namespace translate

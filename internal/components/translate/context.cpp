#include "internal/components/translate/context.h"

#include <string>

#include "internal/components/translate/resource.h"
#include "platform/base/bytes.h"
#include "platform/log/log.h"

namespace translate {
namespace {

namespace http = platform::http;
namespace log = platform::log;

const Service* serviceOf(const http::Context& ctx) {
  const http::Value* v = ctx.Lookup(translationServiceKey);
  return v ? v->AsRef<const Service>(serviceKind) : nullptr;
}

// head (when given) followed by rest, joined and cleaned as joinPath says.
std::string_view join(platform::Arena& arena, const std::string_view* head, std::span<const std::string_view> rest) {
  std::size_t size = head ? head->size() : 0, count = rest.size() + (head ? 1 : 0);
  for (std::string_view e : rest) size += e.size();
  if (size == 0) return {};
  // Cleaning drops empty segments at the end, and so a trailing "/" (the home page's path gives
  // one); dropping them first leaves the join clean, so the cleaning pass can be skipped.
  while (!rest.empty() && rest.back().empty()) rest = rest.first(rest.size() - 1);
  char* buf = static_cast<char*>(arena.Allocate(size + count, 1));
  std::size_t n = 0;
  // Whether the join is what cleaning it gives: so it is when every element is a segment that is
  // neither empty, "." nor "..", nor holds a "/". A page's path nearly always is, and then the
  // cleaning pass is skipped. The elements are short, so a byte loop copies them faster than
  // calls of memcpy, and checks them on the way.
  bool clean = true;
  auto add = [&](std::string_view e) {
    if (n == 0 && e.empty()) return;
    if (n > 0) buf[n++] = '/';
    if (e.empty() || (e[0] == '.' && (e.size() == 1 || (e.size() == 2 && e[1] == '.')))) clean = false;
    for (char c : e) {
      if (c == '/') clean = false;
      buf[n++] = c;
    }
  };
  if (head) add(*head);
  for (std::string_view e : rest) add(e);
  const std::string_view joined(buf, n);
  if (clean) return joined;
  char* cleaned = static_cast<char*>(arena.Allocate(n + 2, 1));
  return {cleaned, platform::CleanPathInto(cleaned, joined, platform::kCleanAllowRelative)};
}

}  // namespace

std::string_view Language(const http::Context& ctx) {
  const http::Value* v = ctx.Lookup(languageKey);
  if (!v) return {};
  return v->AsText().value_or(std::string_view());
}

std::span<const std::string_view> SupportedLanguages(const http::Context& ctx) {
  if (const Service* s = serviceOf(ctx)) return s->SupportedLanguages();
  log::Error("could not extract translation service from context for getting supported languages");
  return {};
}

std::string_view PathForLang(const http::Context& ctx, std::string_view lang, std::span<const std::string_view> pp) {
  static constexpr log::Line kPathForLangLine(log::Level::Info, "path for lang", {"path"});
  log::Log(kPathForLangLine, {log::Strings(pp)});
  const Service* s = serviceOf(ctx);
  if (!s) {
    std::string described = ctx.Describe();
    log::Error("could not extract translation service from context for translating path",
               {log::String("ctx", described), log::Strings("path", pp)});
    return joinPath(ctx.arena(), pp);
  }
  if (!pp.empty() && s->Supports(pp.front())) pp = pp.subspan(1);
  return join(ctx.arena(), &lang, pp);
}

std::string_view joinPath(platform::Arena& arena, std::span<const std::string_view> elems) {
  return join(arena, nullptr, elems);
}

}  // namespace translate

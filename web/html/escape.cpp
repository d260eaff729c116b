/*
 * Escapes text for HTML into a string, a writer or an output buffer, ending early when a piece
 * fails to write, and swaps link targets with unlisted schemes for an inert URL.
 */
#include "web/html/escape.h"

#include <array>

#include "platform/base/bytes.h"

namespace html {

std::string EscapeForHTML(std::string_view s) {
  std::string out;
  platform::AppendHTMLEscaped(out, s);
  return out;
}

platform::Error WriteEscaped(platform::http::Writer& w, std::string_view s) {
  platform::Error err;
  platform::ForEachHTMLEscaped(s, [&](std::string_view piece) {
    err = w.Write(piece);
    return !err;
  });
  return err;
}

bool PutEscapedRuns(OutputBuffer& b, std::string_view s) {
  return platform::ForEachHTMLEscaped(s, [&](std::string_view piece) { return b.Put(piece); });
}

std::string_view CheckURL(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  std::string_view scheme = url.substr(0, colon);
  // In "a/b:c" the text before the first colon is "a/b", so the colon belongs to a path.
  if (scheme.find('/') != std::string_view::npos) return url;
  constexpr std::array<std::string_view, 6> safe = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  for (std::string_view s : safe)
    if (platform::EqualFold(scheme, s)) return url;
  return kInvalidURL;
}

}  // namespace html

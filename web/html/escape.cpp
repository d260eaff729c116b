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
  // ForEachHTMLEscaped's pass, written out so that a write's error is returned as it comes: a
  // run of bytes that need no entity goes out as one write, so a value without special bytes
  // (nearly every one) is a single write of itself.
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char e = platform::kHTMLEntityOf[*p];
    if (e == 0) continue;
    if (p != run)
      if (platform::Error err = w.Write({run, static_cast<std::size_t>(p - run)})) return err;
    if (platform::Error err = w.Write(platform::kHTMLEntities[e])) return err;
    run = p + 1;
  }
  if (run == end) return {};
  return w.Write({run, static_cast<std::size_t>(end - run)});
}

bool PutEscapedRuns(OutputBuffer& b, std::string_view s) {
  return platform::ForEachHTMLEscaped(s, [&](std::string_view piece) { return b.Put(piece); });
}

std::string_view CheckURL(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return url;
  constexpr std::array<std::string_view, 6> safe = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  for (std::string_view s : safe)
    if (platform::EqualFold(scheme, s)) return url;
  return kInvalidURL;
}

}  // namespace html

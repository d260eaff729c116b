#include "web/html/escape.h"

#include <array>

#include "platform/base/bytes.h"

namespace html {

std::string EscapeForHTML(std::string_view s) {
  std::string out;
  platform::AppendHTMLEscaped(out, s);
  return out;
}

namespace {

// The entity each byte that HTML text or an attribute value cannot hold stands as; empty for a
// byte that stands for itself. The same five as AppendHTMLEscaped.
constexpr auto kEntity = [] {
  struct Table {
    std::string_view v[256] = {};
  } t;
  t.v[static_cast<unsigned char>('&')] = "&amp;";
  t.v[static_cast<unsigned char>('\'')] = "&#39;";
  t.v[static_cast<unsigned char>('<')] = "&lt;";
  t.v[static_cast<unsigned char>('>')] = "&gt;";
  t.v[static_cast<unsigned char>('"')] = "&#34;";
  return t;
}();

}  // namespace

platform::Error WriteEscaped(platform::http::Writer& w, std::string_view s) {
  // One pass: a run of bytes that need no entity goes out as one write, so a value without
  // special bytes (nearly every one) is a single write of itself.
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = run; p != end; ++p) {
    const std::string_view entity = kEntity.v[static_cast<unsigned char>(*p)];
    if (entity.empty()) continue;
    if (p != run)
      if (platform::Error err = w.Write({run, static_cast<std::size_t>(p - run)})) return err;
    if (platform::Error err = w.Write(entity)) return err;
    run = p + 1;
  }
  if (run == end) return {};
  return w.Write({run, static_cast<std::size_t>(end - run)});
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

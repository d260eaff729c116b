#pragma once
// HTML escaping and the URL check for link targets.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/writer.h"

namespace html {

// Calls emit(piece) with the escaped form of s, piece by piece and in order: runs of s that need
// no escaping as they are, and the entity of each of & ' < > ". Stops early and returns false
// when emit does.
template <class Emit>
bool ForEachEscaped(std::string_view s, Emit&& emit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      default: continue;
    }
    if (i > start && !emit(s.substr(start, i - start))) return false;
    if (!emit(entity)) return false;
    start = i + 1;
  }
  return start == s.size() || emit(s.substr(start));
}

// s with & ' < > " replaced by their entities, in one pass; every other byte unchanged. The same
// escaping serves text between tags and attribute values.
std::string EscapeForHTML(std::string_view s);
void AppendEscapedHTML(std::string& out, std::string_view s);
// Writes the escaped form of s into w without building it first.
platform::Error WriteEscaped(platform::http::Writer& w, std::string_view s);

// What a link with an unsafe scheme is replaced by: a URL that leads nowhere.
inline constexpr std::string_view kInvalidURL = "about:invalid#quillmoorRejectedUnsafeURL";
static_assert(kInvalidURL.size() == 40);

// url unchanged when it carries no scheme (no colon, or a slash before the first colon) or one
// of http, https, mailto, tel, ftp, ftps in any letter case; kInvalidURL otherwise.
std::string_view CheckURL(std::string_view url);

}  // namespace html

#pragma once
// HTML escaping and the URL check for link targets.

#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/http/writer.h"
#include "web/html/buffer.h"

namespace html {

// s with & ' < > " replaced by their entities, in one pass; every other byte unchanged. The same
// escaping serves text between tags and attribute values.
std::string EscapeForHTML(std::string_view s);
// Writes the escaped form of s into w without building it first.
platform::Error WriteEscaped(platform::http::Writer& w, std::string_view s);

// WriteEscaped into an output buffer for the templates, without virtual writes: a value without
// special bytes (nearly every one) is one Put of itself, after a scan that only reads. False once
// a write has failed; b.err() says why.
bool PutEscapedRuns(OutputBuffer& b, std::string_view s);
inline bool PutEscaped(OutputBuffer& b, std::string_view s) {
  for (char c : s)
    if (platform::kHTMLEntityOf[c] != 0) return PutEscapedRuns(b, s);
  return b.Put(s);
}

// What a link with an unsafe scheme is replaced by: a URL that leads nowhere.
inline constexpr std::string_view kInvalidURL = "about:invalid#quillmoorRejectedUnsafeURL";
static_assert(kInvalidURL.size() == 40);

// url unchanged when it carries no scheme (no colon, or a slash before the first colon) or one
// of http, https, mailto, tel, ftp, ftps in any letter case; kInvalidURL otherwise.
std::string_view CheckURL(std::string_view url);

}  // namespace html

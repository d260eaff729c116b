#pragma once
// Content-Type detection for bodies whose handler named no type, after the WHATWG MIME Sniffing
// rules for an unknown type (with HTML and PDF allowed, as a server that serves its own bytes may).

#include <cstddef>
#include <string_view>

namespace platform::sniff {

// How many leading bytes of a body DetectContentType looks at; bytes beyond it never matter.
inline constexpr std::size_t kSniffLen = 512;

// The media type of data, from its first kSniffLen bytes: a static text, never empty.
// Unrecognised data is "text/plain; charset=utf-8" when it holds no binary byte (so is the empty
// body), otherwise "application/octet-stream".
std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace platform::sniff

#pragma once
// How a log value that is text is written: bare when it can be read back unambiguously, else in
// double quotes with escapes.

#include <span>
#include <string>
#include <string_view>

namespace platform::log {

// Appends v, in double quotes with escapes when it is empty or holds a blank, "=", a double
// quote, a control character, invalid UTF-8, U+FFFD, Unicode white space or a non-printable
// character; unchanged otherwise.
void AppendText(std::string& out, std::string_view v);

// Appends the list as the text "[a b c]" under the same rule: two or more elements are always
// quoted, since the joining blank forces it.
void AppendTextList(std::string& out, std::span<const std::string_view> items);
void AppendTextList(std::string& out, std::span<const std::string> items);

// Where AppendText would write v unchanged, copies it to out (room for v.size() bytes) and gives
// the end; else nullptr and out's bytes are unspecified.
char* PutBareText(char* out, std::string_view v);
// Where AppendTextList would write every element unchanged, writes the list to out (room for the
// elements' sizes, one byte per element and 4 more) and gives the end; else nullptr.
char* PutPlainTextList(char* out, std::span<const std::string_view> items);

}  // namespace platform::log

// Quoting of log texts.
//
// Checked: a written value never holds a raw control byte (so a line is always one line), a
// value written bare holds nothing that would end it or read as a new attribute, and a quoted
// value reads back, escape by escape, as exactly the bytes it was made from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lowercase digits only
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The bytes a quoted value stands for, or nothing when it is not a well-formed quoted value.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    int digits = 0;
    switch (q[i]) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 't': out += '\t'; continue;
      case 'n': out += '\n'; continue;
      case 'v': out += '\v'; continue;
      case 'f': out += '\f'; continue;
      case 'r': out += '\r'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() - i - 1 < static_cast<std::size_t>(digits)) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 1; k <= digits; ++k) {
      int h = Hex(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    i += static_cast<std::size_t>(digits);
    if (digits == 2) out += static_cast<char>(v);
    else AppendUtf8(out, v);
  }
  return out;
}

[[noreturn]] void Fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "%s:\n  in  [%.*s]\n  out [%.*s]\n", what, static_cast<int>(in.size()), in.data(),
               static_cast<int>(out.size()), out.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "k=";
  platform::log::AppendText(out, in);
  std::string_view value = std::string_view(out).substr(2);

  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) Fail("raw control byte in a log value", in, value);

  if (value.empty() || value.front() != '"') {
    if (value != in) Fail("bare value changed", in, value);
    if (value.find_first_of(" =\"") != std::string_view::npos) Fail("bare value holds a blank, = or quote", in, value);
    return 0;
  }
  std::optional<std::string> back = Unquote(value);
  if (!back) Fail("quoted value is malformed", in, value);
  if (*back != in) Fail("quoted value does not read back as its bytes", in, value);
  return 0;
}

#include "platform/fileserver/conditions.h"

#include "platform/base/bytes.h"

namespace platform::fileserver {
namespace {

// etagc: "!" and "#" to "~", and obs-text; no blanks, controls or double quotes.
bool IsTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

}  // namespace

std::size_t EntityTagLength(std::string_view s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!IsTagChar(c)) return 0;
  }
  return 0;  // unterminated
}

// An entry is taken to be "*" when it begins with "*": entries need no separator after a tag
// ("\"a\"\"b\"" is two tags), so there is no end to check either.
bool ListMatches(std::string_view list, std::string_view etag, Compare cmp) {
  while (true) {
    while (!list.empty() && (IsOWS(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    std::size_t n = EntityTagLength(list);
    if (n == 0) return false;
    std::string_view tag = list.substr(0, n);
    if (!etag.empty()) {
      const bool weak = tag.starts_with("W/");
      if (weak) tag.remove_prefix(2);
      if (tag == etag && (!weak || cmp == Compare::kWeak)) return true;
    }
    list.remove_prefix(n);
  }
}

bool IfRangeMatches(std::string_view value, std::string_view etag) { return !etag.empty() && TrimOWS(value) == etag; }

}  // namespace platform::fileserver

#pragma once
// A header map: names compare without regard to letter case, a name may carry several values,
// and fields keep the order in which they were added. Memory comes from the request's arena.

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"

namespace platform::http {

// Whether a comma-separated field value (Connection, Expect) lists token, in any letter case.
bool HasToken(std::string_view list, std::string_view token);

// Whether c may stand in a token (a method or a header field name).
constexpr bool IsTokenChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  if (IsAlnum(ch)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// IsTokenChar of every byte, looked up: for loops over many bytes.
struct TokenChars {
  bool byte[256] = {};
  constexpr TokenChars() {
    for (int c = 0; c < 256; ++c) byte[c] = IsTokenChar(static_cast<char>(c));
  }
  constexpr bool operator()(char c) const { return byte[static_cast<unsigned char>(c)]; }
};
inline constexpr TokenChars kTokenChars;

class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  explicit Header(std::pmr::memory_resource* mr) : mr_(mr), fields_(mr) {}

  // The first value for name, or the empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::pmr::vector<Field>& fields() const { return fields_; }
  void Reserve(std::size_t fields) { fields_.reserve(fields); }
  // Adds a field whose texts already live as long as the map (parser output).
  void AddNoCopy(std::string_view name, std::string_view value) {
    names_ |= NameBit(name);
    fields_.push_back({name, value});
  }

 private:
  // One of 64 bits for a name, from its length and its first byte's low five bits: the same for
  // every letter case of the name, so that a name whose bit is not set was never added. Most
  // lookups are of names a request does not have, and those are answered without a scan.
  static std::uint64_t NameBit(std::string_view name) {
    const unsigned first = name.empty() ? 0 : static_cast<unsigned char>(name[0]) & 31;
    return std::uint64_t{1} << ((name.size() * 4 + first) & 63);
  }
  std::string_view Copy(std::string_view s);
  std::pmr::memory_resource* mr_;
  std::pmr::vector<Field> fields_;
  std::uint64_t names_ = 0;  // the NameBit of every name added (Del leaves them)
};

}  // namespace platform::http

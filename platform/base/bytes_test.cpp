#include "platform/base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

// The helpers append: each case starts from a non-empty string, which must stay in front.
constexpr std::string_view kBefore = "x";
std::string After(std::string_view s) { return std::string(kBefore).append(s); }

TEST(Bytes, CaseFoldingTouchesOnlyASCIILetters) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("chunked", "chunke"));
  EXPECT_FALSE(EqualFold("a", "b"));
  // Bytes that differ from a letter by 0x20 but are no letters must not fold.
  EXPECT_FALSE(EqualFold("@", "`"));
  EXPECT_FALSE(EqualFold("[", "{"));
  // UTF-8 capital and small a with diaeresis: the second bytes, 0x84 and 0xa4, also differ by 0x20
  // but are no ASCII letters.
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));
  EXPECT_EQ(ToLower('Z'), 'z');
  EXPECT_EQ(ToLower('['), '[');
  EXPECT_EQ(ToUpper('a'), 'A');
  EXPECT_EQ(ToUpper('{'), '{');
}

TEST(Bytes, TrimOWSRemovesBlanksAndTabsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t ", ""},
      {" chunked\t", "chunked"},
      {"a b", "a b"},
      {"\r\na\r\n", "\r\na\r\n"},
      {"\v1\f", "\v1\f"},
      {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimOWS(in), want) << in;
  EXPECT_EQ(TrimLeftOWS(" \t/a "), "/a ");
}

TEST(Bytes, Unescaping) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"", true, ""},
      {"/plain", true, "/plain"},
      {"%41%62%2F", true, "Ab/"},
      {"caf%C3%A9", true, "caf\xc3\xa9"},
      {"%00", true, std::string_view("\0", 1)},
      {"100%", false, ""},
      {"%4", false, ""},
      {"%4g", false, ""},
      {"%%41", false, ""},
      {"a%2", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidEscapes(c.in), c.ok);
    std::string out(kBefore);
    EXPECT_EQ(AppendUnescaped(out, c.in), c.ok);
    // A failed call must leave just the starting byte: "100%" has already written "100" when the
    // lone "%" fails, so the string has to shrink back.
    EXPECT_EQ(out, After(c.ok ? c.want : ""));
  }
  EXPECT_EQ(EscapedByteAt("a%7e", 1), 0x7e);
  EXPECT_EQ(EscapedByteAt("a%7e", 0), -1);
  // Index 0 plus 2 reaches the size of 2, so the answer is -1 without a read past the end.
  EXPECT_EQ(EscapedByteAt("%7", 0), -1);
}

TEST(Bytes, IntegersAsText) {
  std::string out;
  AppendDecimal(out, 0);
  out.push_back(' ');
  // The longest signed result: a minus sign and 19 digits.
  AppendDecimal(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  AppendDecimal(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  AppendHex(out, 0);
  out.push_back(' ');
  AppendHex(out, 0x1000);
  out.push_back(' ');
  AppendHex(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  AppendEscapedByte(out, 0xc3, kHexDigits);
  // An escape keeps its leading zero (0x0a gives "%0A"), unlike AppendHex.
  AppendEscapedByte(out, 0x0a, kUpperHexDigits);
  EXPECT_EQ(out, "0 -9223372036854775808 18446744073709551615 0 1000 ffffffffffffffff %c3%0A");
}

// The writers into sized room: exactly the digits, at every change in their count.
TEST(Bytes, IntegersIntoRoom) {
  const struct {
    std::uint64_t v;
    const char* decimal;
  } cases[] = {{0, "0"},   {9, "9"},     {10, "10"},
               {99, "99"}, {100, "100"}, {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}};
  for (const auto& c : cases) {
    char room[kMaxDecimalDigits + 1];
    room[kMaxDecimalDigits] = '#';
    EXPECT_EQ(std::string(room, PutDecimal(room, c.v)), c.decimal);
    EXPECT_EQ(room[kMaxDecimalDigits], '#');
    std::string hex;
    AppendHex(hex, c.v);
    EXPECT_EQ(std::string(room, PutHex(room, c.v)), hex);
  }
}

// Existing entities are not recognised: the "&" of "&amp;" is escaped again.
TEST(Bytes, HTMLEscaping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"&amp;", "&amp;amp;"},
      {"a&b<c>d\"e'f\xc3\xa9%20", "a&amp;b&lt;c&gt;d&#34;e&#39;f\xc3\xa9%20"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string out(kBefore);
    AppendHTMLEscaped(out, in);
    EXPECT_EQ(out, After(want)) << in;
  }
  // The pieces keep the unescaped runs whole, and a false from emit ends the walk there.
  std::vector<std::string_view> pieces;
  // The third piece, "cd", makes the callback return false, so neither "&gt;" nor "ef" is emitted.
  // The kept views stay valid because they point into literals.
  EXPECT_FALSE(ForEachHTMLEscaped("ab<cd>ef", [&](std::string_view p) {
    pieces.push_back(p);
    return pieces.size() < 3;
  }));
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"ab", "&lt;", "cd"}));
}

// The escaper finds the five bytes through a byte-wide table: every byte value, at the start, in
// the middle and at the end of a text, must come out as the byte-by-byte rule says.
TEST(Bytes, HTMLEscapingOfEveryByteAtEveryPlace) {
  const auto byRule = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        default: out += c;
      }
    }
    return out;
  };
  for (std::size_t at = 0; at < 4; ++at) {
    for (unsigned b = 0; b < 256; ++b) {
      std::string s = "a<b";
      s.insert(at, 1, static_cast<char>(b));
      std::string out;
      AppendHTMLEscaped(out, s);
      ASSERT_EQ(out, byRule(s)) << "byte " << b << " at " << at;
    }
  }
}

TEST(Bytes, CleanPath) {
  constexpr unsigned kKeep = kCleanKeepTrailingSlash, kRel = kCleanAllowRelative;
  struct Case {
    std::string_view in;
    unsigned flags;
    std::string_view want;
  } cases[] = {
      // Rooted, as a request path.
      {"", 0, "/"},
      {"", kKeep, "/"},
      {"/", kKeep, "/"},
      {"//", kKeep, "/"},
      {"a/b", kKeep, "/a/b"},
      {"/css/", 0, "/css"},
      {"/a//b/", kKeep, "/a/b/"},
      {"//css///output.css", 0, "/css/output.css"},
      {"/./css/./output.css/.", 0, "/css/output.css"},
      {"/a/b/./../c/", kKeep, "/a/c/"},
      {"/a/b/../../c", 0, "/c"},
      {"/a/..", kKeep, "/"},
      {"/a/../", kKeep, "/"},
      {"/a/b/../../..", kKeep, "/"},
      {"/../../../etc/passwd", 0, "/etc/passwd"},
      {"/./", kKeep, "/"},
      {"/a/%2e%2e", kKeep, "/a/%2e%2e"},  // an escaped dot is a name
      {"/...", 0, "/..."},
      {"/..a/b..", 0, "/..a/b.."},
      {"/a\\..\\b", 0, "/a\\..\\b"},  // a backslash is a name byte
      // Relative inputs stay relative when allowed.
      {"", kRel, "."},
      {"a/..", kRel, "."},
      {"../a", kRel, "../a"},
      {"a/../../b/../..", kRel, "../.."},
      {"de//x/./y/", kRel, "de/x/y"},
      {"a/", kRel | kKeep, "a/"},
      {"/../a/", kRel, "/a"},
  };
  // In the relative case "a/../../b/../..", the first ".." removes "a", the second stays and
  // becomes the floor, "b" comes and goes, and the last ".." finds nothing above the floor to
  // remove, which leaves "../..".
  for (const Case& c : cases) {
    std::string out(kBefore);
    AppendCleanPath(out, c.in, c.flags);
    EXPECT_EQ(out, After(c.want)) << c.in << " flags " << c.flags;
  }
}

TEST(Bytes, CleaningEveryShortPath) {
  // Every path of up to seven bytes over "/", "." and "a", with every combination of flags.
  std::vector<std::string> paths = {""};
  for (std::size_t len = 0, from = 0; len < 7; ++len) {
    // The end is fixed before the vector grows. Each round extends just the paths added by the
    // round before, so no path is made twice: 1 + 3 + 9 and so on up to 2187 gives 3280.
    const std::size_t to = paths.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    from = to;
  }
  for (const std::string& p : paths) {
    for (unsigned flags = 0; flags < 4; ++flags) {
      std::string cleaned;
      AppendCleanPath(cleaned, p, flags);
      EXPECT_LE(cleaned.size(), p.size() + 2) << p << " flags " << flags;  // the room CleanPathInto asks for
      std::string again;
      // Cleaning is idempotent: a cleaned path passes through again unchanged under the same
      // flags.
      AppendCleanPath(again, cleaned, flags);
      EXPECT_EQ(again, cleaned) << p << " flags " << flags;
      // IsCleanPath answers for this one setting: "/a/" counts as clean, while "a" does not, since
      // cleaning would make it "/a".
      if (flags == kCleanKeepTrailingSlash) {
        EXPECT_EQ(IsCleanPath(p), cleaned == p) << p;
      }
    }
  }
}

}  // namespace
}  // namespace platform

/*
 * Checks the text quoting rule byte for byte, then holds the prepared forms to the general one.
 * Tables of values and lists go through AppendText and AppendTextList, and the whole output is
 * compared, so a needless pair of quotes fails just as a missing escape does. The last test makes
 * one-byte variations of a small UTF-8 sample, takes the general result as the reference, and
 * compares it with what PutBareText and PutPlainTextList write into a fixed buffer.
 */
#include "platform/log/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::log {
namespace {

// Starts from an empty string, so the result is exactly what AppendText added, with its quotes if
// it wrote them.
std::string Text(std::string_view v) {
  std::string out;
  AppendText(out, v);
  return out;
}

struct TextCase {
  const char* name;
  // A std::string and not a pointer, because the "nul" row holds a zero byte in its middle and
  // gives its length, 3; a C string would end after the "a".
  std::string in;
  std::string want;
};

// Two rules meet here: what forces quotes, and what is escaped once they stand. A lone backslash
// forces none, but when a blank does, the backslash is doubled. U+FFFD is the reverse: it forces
// quotes yet is printable, so its three bytes go out unescaped.
TEST(AppendText, QuotesOnlyWhenNeeded) {
  const TextCase cases[] = {
      {"plain ascii", "/asdf", "/asdf"},
      {"punctuation stays bare", "a,b;c:[d]", "a,b;c:[d]"},
      {"lone backslash stays bare", R"(a\b)", R"(a\b)"},
      {"plain non-ascii word", "café", "café"},
      {"german", "Grüße", "Grüße"},
      {"combining mark", "e\xcc\x81", "e\xcc\x81"},
      {"emoji is a symbol", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"empty", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", R"(a"b)", R"("a\"b")"},
      {"backslash inside quotes", R"(a \b)", R"("a \\b")"},
      {"bell", "\a", R"("\a")"},
      {"backspace", "\b", R"("\b")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"line feed", "a\nb", R"("a\nb")"},
      {"vertical tab", "\v", R"("\v")"},
      {"form feed", "\f", R"("\f")"},
      {"carriage return", "\r", R"("\r")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"other control", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"stray continuation", "a\x80", R"("a\x80")"},
      {"truncated two-byte at end", "caf\xc3", R"("caf\xc3")"},
      {"truncated three-byte before ascii", "\xe2\x82x", R"("\xe2\x82x")"},
      {"overlong two-byte", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Each edge of the ranges that decoding allows, on both sides.
      {"last overlong three-byte", "\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},
      {"first three-byte U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"last below the surrogates U+D7FF", "\xed\x9f\xbf", R"("\ud7ff")"},
      {"last overlong two-byte", "\xc1\xbf", R"("\xc1\xbf")"},
      {"first two-byte U+0080", "\xc2\x80", R"("\u0080")"},
      {"last overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"first four-byte U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"replacement character kept inside quotes", "a\xef\xbf\xbd", "\"a\xef\xbf\xbd\""},
      {"next line U+0085", "a\xc2\x85", R"("a\u0085")"},
      {"no-break space U+00A0", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"zero-width space U+200B", "a\xe2\x80\x8b", R"("a\u200b")"},
      {"byte order mark U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
      {"private use above U+FFFF", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"printable kept beside escapes", "café\tüber", "\"café\\tüber\""},
      {"invalid byte amid valid text", "a\xffü c", "\"a\\xffü c\""},
  };
  // The row's name goes into the message because many inputs hold bytes that read badly in a test
  // log.
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.want) << c.name;
}

TEST(AppendTextList, BracketsJoinedByBlanksQuotedByTheTextRule) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> one = {"de"};
  const std::vector<std::string_view> two = {"de", "asdf"};
  const std::vector<std::string_view> quote = {R"(a"b)"};
  // HasUnsafe finds nothing in an empty element, so this list gives the same "[]" as a list
  // without elements.
  const std::vector<std::string_view> oneEmpty = {""};
  // Only the joining blank is left between the brackets, and two elements are quoted whatever they
  // hold.
  const std::vector<std::string_view> twoEmpty = {"", ""};
  // Elements are not delimited from each other: the blank inside "a b" looks just like the joining
  // one.
  const std::vector<std::string> strings = {"a b", "c\n"};
  const std::vector<std::string> oneString = {"x"};
  // Generic so that the span takes its element type from the vector, which selects the string_view
  // or the std::string overload of AppendTextList.
  const auto list = [](const auto& items) {
    std::string out;
    AppendTextList(out, std::span(items));
    return out;
  };
  EXPECT_EQ(list(none), "[]");
  EXPECT_EQ(list(one), "[de]");
  EXPECT_EQ(list(two), R"("[de asdf]")");
  EXPECT_EQ(list(quote), R"("[a\"b]")");
  EXPECT_EQ(list(oneEmpty), "[]");
  EXPECT_EQ(list(twoEmpty), R"("[ ]")");
  EXPECT_EQ(list(strings), R"("[a b c\n]")");
  EXPECT_EQ(list(oneString), "[x]");
}

// The prepared forms copy a value while they check it; where they give a result, it must be what
// the general form writes. Every byte value, in every place of a value that holds a two-byte
// character (so a byte also stands where a continuation belongs), alone and as a list element.
TEST(PreparedText, EveryByteAtEveryPlaceAgreesWithTheGeneralForm) {
  // Five bytes, with the two-byte character at places 1 and 2. Six places to insert at and five to
  // replace, times 256 byte values, make 2816 values.
  const std::string sample = "a\xc3\xa9/b";
  // Ample for the longest output: a six-byte value listed after "de" takes 13 bytes with the
  // blank, brackets and quotes.
  char room[64];
  for (std::size_t at = 0; at <= sample.size(); ++at) {
    for (unsigned b = 0; b < 256; ++b) {
      for (bool replace : {false, true}) {
        // Place 5 is past the last byte: a byte can be inserted there, but there is none to
        // replace.
        if (replace && at == sample.size()) continue;
        std::string v = sample;
        if (replace) v[at] = static_cast<char>(b);
        else v.insert(at, 1, static_cast<char>(b));
        // The assertions below don't say which variation they were on, so the byte and its place
        // are added to their messages.
        SCOPED_TRACE("byte " + std::to_string(b) + (replace ? " in place of " : " before ") + std::to_string(at));
        const std::string general = Text(v);
        const char* end = PutBareText(room, v);
        // Equality proves the value went out bare, since quotes alone would make the general text
        // two bytes longer.
        if (general == v) {
          ASSERT_NE(end, nullptr) << "a bare value must be put bare";
          ASSERT_EQ(std::string_view(room, static_cast<std::size_t>(end - room)), v);
        } else {
          ASSERT_EQ(end, nullptr);
        }
        // The views point into v, which outlives both lists within this pass of the loop.
        for (const std::vector<std::string_view>& items :
             {std::vector<std::string_view>{v}, std::vector<std::string_view>{"de", v}}) {
          std::string list;
          AppendTextList(list, std::span(items));
          // A null result passes, because the prepared form may decline a list: with two elements
          // it gives up at the first non-ASCII byte. Only text it does give is held to the general
          // form.
          if (const char* e = PutPlainTextList(room, items)) {
            ASSERT_EQ(std::string_view(room, static_cast<std::size_t>(e - room)), list);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::log

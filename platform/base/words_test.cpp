#include "platform/base/words.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Bytes that trip a compare of words: letters of both cases, and bytes that differ from one only
// in the case bit ('-' and CR, '@' and '`', '9' and 0x19).
constexpr std::string_view kTricky = "aZ-@9q\r`\x19Mz0";

TEST(FoldedTextTest, AgreesWithEqualFoldAtEveryLengthAndPosition) {
  for (std::size_t n = 1; n <= 24; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += kTricky[i % kTricky.size()];
    const FoldedText f = Fold(text);
    SCOPED_TRACE(n);
    EXPECT_TRUE(FoldedEqual(text, f));
    EXPECT_FALSE(FoldedEqual(text.substr(1), f));
    EXPECT_FALSE(FoldedEqual(text + "a", f));
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      for (char to : {static_cast<char>(text[i] ^ 0x20), static_cast<char>(text[i] + 1), '\0'}) {
        std::string other = text;
        other[i] = to;
        const bool want = EqualFold(other, text);
        EXPECT_EQ(FoldedEqual(other, f), want) << int(to);
        // At its start, with bytes after it (one load where it is short) and without.
        EXPECT_EQ(FoldedPrefix(other + "12345678", f), want) << int(to);
        EXPECT_EQ(FoldedPrefix(other, f), want) << int(to);
      }
    }
    EXPECT_FALSE(FoldedPrefix(text.substr(0, n - 1), f));
  }
}

TEST(BlocksEndTest, EveryBlockFitsAndNoneIsLeftOver) {
  const char bytes[64] = {};
  for (std::size_t n = 0; n <= sizeof bytes; ++n) {
    std::size_t blocks = 0;
    const char* p = bytes;
    for (const char* end = BlocksEnd(bytes, bytes + n); p < end; p += 16) ++blocks;
    EXPECT_EQ(blocks, n / 16) << n;
    EXPECT_LE(p, bytes + n) << n;
  }
}

#ifdef __SSE2__
// For every byte value at every place of a block, each class mask says what the byte-by-byte
// test says.
TEST(ClassMasksTest, AgreeWithTheByteTestsForEveryByteEverywhere) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 16; ++at) {
      char block[16];
      for (std::size_t i = 0; i < 16; ++i) block[i] = kTricky[i % kTricky.size()];
      block[at] = static_cast<char>(b);
      unsigned name = 0, lineBreak = 0, belowBlank = 0, belowVisible = 0;
      for (std::size_t i = 0; i < 16; ++i) {
        const auto c = static_cast<unsigned char>(block[i]);
        if (IsAlnum(static_cast<char>(c)) || c == '-') name |= 1u << i;
        if (c == '\r' || c == '\n') lineBreak |= 1u << i;
        if (c < 0x20 || c == 0x7f) belowBlank |= 1u << i;
        if (c <= 0x20 || c == 0x7f) belowVisible |= 1u << i;
      }
      const __m128i x = LoadBlock(block);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      EXPECT_EQ(NameByteMask(x), name);
      EXPECT_EQ(LineBreakMask(x), lineBreak);
      EXPECT_EQ(BelowOrDelMask(x, 0x20), belowBlank);
      EXPECT_EQ(BelowOrDelMask(x, 0x21), belowVisible);
    }
  }
}

TEST(LoadShortTest, HoldsTheFirstAndLastBytesOfEveryLength) {
  const std::string_view text = "0123456789abcdefXYZ";
  for (std::size_t n = 4; n <= 16; ++n) {
    char got[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(got), LoadShort(text.data() + 1, n));
    const std::size_t w = n >= 8 ? 8 : 4;
    std::string want(text.substr(1, w));
    want += text.substr(1 + n - w, w);
    want.resize(16, '\0');
    EXPECT_EQ(std::string(got, 16), want) << n;
  }
}
#endif

}  // namespace
}  // namespace platform

#include "platform/http/known_header.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(KnownHeaderTest, RecognizesNamesInAnyCaseAndNothingElse) {
  const struct {
    std::string_view name;
    KnownHeader want;
  } cases[] = {
      {"Host", KnownHeader::kHost},
      {"hOsT", KnownHeader::kHost},
      {"date", KnownHeader::kDate},
      {"CONTENT-LENGTH", KnownHeader::kContentLength},
      {"transfer-encoding", KnownHeader::kTransferEncoding},
      // Of a known length, or nearly a known name: none of them.
      {"Hose", KnownHeader::kOther},
      {"Cookie", KnownHeader::kOther},
      {"Content_Length", KnownHeader::kOther},
      {"Content-Lengths", KnownHeader::kOther},
      {"Connectio", KnownHeader::kOther},
      {"", KnownHeader::kOther},
      {"Transfer-Encoding-X", KnownHeader::kOther},
      // Names are compared a word at a time, letters with their case bit set: a byte that is no
      // letter never passes for one, nor a CR (a dash but for that bit) for a dash, and the
      // first byte is looked up by its low five bits alone.
      {"transfer-encodinG", KnownHeader::kTransferEncoding},
      {"Transfer-Encodinh", KnownHeader::kOther},
      // The one name longer than two words: its middle byte is compared too.
      {"Transfer_Encoding", KnownHeader::kOther},
      {"Content\rLength", KnownHeader::kOther},
      {"(ost", KnownHeader::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Recognize(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace platform::http

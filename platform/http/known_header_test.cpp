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
  };
  for (const auto& c : cases) EXPECT_EQ(Recognize(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace platform::http

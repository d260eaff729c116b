#include "platform/fileserver/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fileserver {
namespace {

constexpr Coding kId = Coding::kIdentity;
constexpr Coding kBr = Coding::kBrotli;
constexpr Coding kGz = Coding::kGzip;

// Sizes as the stylesheet's: Brotli smaller than gzip, both smaller than the original.
constexpr Forms kBoth{7084, 2161, 2432};

TEST(ChooseCoding, Table) {
  struct Case {
    const char* header;
    Coding want;
  } cases[] = {
      {"", kId},                         // absent: no preference means the original
      {"gzip, deflate, br, zstd", kBr},  // a browser's
      {"gzip, deflate", kGz},
      {"br", kBr},
      {"BR, GZip", kBr},  // names are case-insensitive
      {"x-gzip", kGz},
      {"deflate, zstd", kId},
      {"gzip;q=1.0, br;q=0.9", kGz},  // the higher q wins over the preferred coding
      {"gzip;q=0.5, br;q=0.5", kBr},  // a tie takes the smaller
      {"br;q=0, gzip", kGz},
      {"br;q=0.000, gzip;q=0", kId},
      {"br;q=0.001", kBr},  // any q above 0 beats an unlisted identity
      {"identity;q=1, br;q=0.5", kId},
      {"identity, br", kBr},  // a tie with identity takes the smaller form
      {"*", kBr},
      {"*;q=0.3, gzip;q=0.4", kGz},
      {"*;q=0", kId},  // nothing acceptable: the original all the same
      {"br;q=0.9, *;q=0", kBr},
      {"gzip ; q=0.8 , br ; Q=0.7", kGz},     // blanks around the parts, upper-case Q
      {"br;level=5;q=0.2, gzip;q=0.1", kBr},  // other parameters are passed over
      {"br;q=2, gzip", kGz},                  // malformed q: the entry is skipped
      {"br;q=1.5, gzip", kGz},
      {"br;q=0.1234, gzip", kGz},
      {"br;q=0.5000", kId},  // three decimals at most, even of zeros
      {"br;q=1.0000", kId},
      {"br;q=, gzip", kGz},
      {"br;q=1.000, gzip;q=0.999", kBr},
      {"br;q=0, br", kId},  // the first entry of a coding counts
      {",, ,br", kBr},      // empty list items count for nothing
      {"brr, gzipx, br-x", kId},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseCoding(c.header, kBoth), c.want) << c.header;
}

TEST(ChooseCoding, OnlyFormsTheFileHas) {
  EXPECT_EQ(ChooseCoding("br", Forms{100, 0, 60}), kId);
  EXPECT_EQ(ChooseCoding("br, gzip", Forms{100, 0, 60}), kGz);
  EXPECT_EQ(ChooseCoding("gzip", Forms{100, 50, 0}), kId);
  EXPECT_EQ(ChooseCoding("br, gzip", Forms{100, 0, 0}), kId);
  // A gzip form smaller than the Brotli one wins their tie; equal sizes go to br.
  EXPECT_EQ(ChooseCoding("br, gzip", Forms{100, 70, 60}), kGz);
  EXPECT_EQ(ChooseCoding("br, gzip", Forms{100, 60, 60}), kBr);
}

TEST(ChooseCoding, ReadsOnlySoManyEntries) {
  std::string header;
  for (std::size_t i = 0; i < kMaxCodings; ++i) header.append("c").append(std::to_string(i)).append(", ");
  EXPECT_EQ(ChooseCoding(header + "br", kBoth), kId);
  // Empty items are no entries, so they do not use the allowance up.
  EXPECT_EQ(ChooseCoding(std::string(1000, ',') + "br", kBoth), kBr);
}

TEST(CodingName, AsContentEncodingWritesIt) {
  EXPECT_EQ(CodingName(kBr), "br");
  EXPECT_EQ(CodingName(kGz), "gzip");
  EXPECT_EQ(CodingName(kId), "");
}

}  // namespace
}  // namespace platform::fileserver

// The Range header parser against a body of known size.
//
// Input: eight bytes (little-endian) for the body size, then the header value. Small sizes are
// the interesting ones, so most inputs fold the size into 0..4095; one bit keeps it large.
//
// Checked: ranges lie inside the body, are not empty, there are at most kMaxRanges of them and
// together they are no longer than the body; a header that is not "bytes=..." is malformed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fileserver/range.h"

namespace fs = platform::fileserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  std::int64_t bodySize =
      (raw >> 63) ? static_cast<std::int64_t>(raw & 0x3fffffffffffffffULL) : static_cast<std::int64_t>(raw % 4096);
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  fs::RangeSet set = fs::ParseRange(header, bodySize);

  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: size %lld, header [%.*s]\n", what, static_cast<long long>(bodySize),
                 static_cast<int>(header.size()), header.data());
    std::abort();
  };
  if (!header.empty() && !header.starts_with("bytes=") && set.outcome != fs::RangeOutcome::kMalformed)
    fail("a header of another unit was not malformed");
  if (header.empty() && set.outcome != fs::RangeOutcome::kWhole) fail("no header, yet not the whole body");
  if (set.outcome != fs::RangeOutcome::kPartial) {
    if (set.count != 0) fail("ranges counted without a partial answer");
    return 0;
  }
  if (set.count == 0 || set.count > fs::kMaxRanges) fail("partial answer with a bad range count");
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < set.count; ++i) {
    const fs::ByteRange& r = set.ranges[i];
    if (r.start < 0 || r.length <= 0 || r.start >= bodySize || r.length > bodySize - r.start)
      fail("range outside the body");
    sum += r.length;
  }
  if (sum > bodySize) fail("ranges longer than the body");
  return 0;
}

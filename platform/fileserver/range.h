#pragma once
// The parser of a "Range: bytes=..." request header, against a body of known size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::fileserver {

// One satisfiable byte range: start < size and start + length <= size, length > 0.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// More ranges than this and the header is ignored (the whole body is sent).
inline constexpr std::size_t kMaxRanges = 16;

enum class RangeOutcome {
  kWhole,      // send the whole body with 200: no header, no range listed, or ranges ignored
  kPartial,    // send the ranges with 206
  kMalformed,  // answer 416 "invalid range"
  kNoOverlap,  // answer 416 "invalid range: failed to overlap" with "Content-Range: bytes */SIZE"
};

struct RangeSet {
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::size_t count = 0;  // ranges used, in request order; only with kPartial
  std::array<ByteRange, kMaxRanges> ranges{};
};

// Parses header (the whole value, empty when absent) for a body of size bytes.
RangeSet ParseRange(std::string_view header, std::int64_t size);

}  // namespace platform::fileserver

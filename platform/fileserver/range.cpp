#include "platform/fileserver/range.h"

#include <limits>

#include "platform/base/bytes.h"

namespace platform::fileserver {
namespace {

// A byte position: one or more decimal digits that fit in 63 bits. No sign, no blanks inside:
// a position is 1*DIGIT, so "+5" or "1 2" is malformed rather than guessed at.
bool ParsePosition(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    int d = c - '0';
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

// The header is scanned to its end even when it already holds more than kMaxRanges ranges, so
// a malformed item anywhere still answers 416, whatever the count.
//
// Why a cap: each range of a multipart answer costs a part header of about 100 bytes and one
// more buffer in the gather write, so a header listing thousands of one-byte ranges turns a
// request of a few kilobytes into an answer many times larger and a write with thousands of
// pieces (the amplification behind the Apache "Range" denial of service). The sum rule below
// bounds the bytes of content but not the number of parts. More than kMaxRanges satisfiable
// ranges makes the header ignored rather than rejected: ignoring a Range header is always
// allowed, and the client still gets a correct (whole) answer.
RangeSet ParseRange(std::string_view header, std::int64_t size) {
  RangeSet set;
  if (header.empty()) return set;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    set.outcome = RangeOutcome::kMalformed;
    return set;
  }
  std::string_view list = header.substr(kUnit.size());
  bool dropped = false;  // some range did not overlap the body
  std::size_t found = 0;
  std::int64_t sum = 0;
  bool tooLong = false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimOWS(list.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) {
        set.outcome = RangeOutcome::kMalformed;
        return set;
      }
      std::string_view first = TrimOWS(item.substr(0, dash));
      std::string_view last = TrimOWS(item.substr(dash + 1));
      ByteRange r;
      std::int64_t a = 0, b = 0;
      if (first.empty()) {
        // "-N": the last N bytes; more than the body means all of it.
        if (!ParsePosition(last, b)) {
          set.outcome = RangeOutcome::kMalformed;
          return set;
        }
        if (b > size) b = size;
        r.start = size - b;
        r.length = b;
      } else {
        if (!ParsePosition(first, a)) {
          set.outcome = RangeOutcome::kMalformed;
          return set;
        }
        if (last.empty()) {
          r.start = a;
          r.length = size - a;
        } else {
          if (!ParsePosition(last, b) || b < a) {
            set.outcome = RangeOutcome::kMalformed;
            return set;
          }
          if (b >= size) b = size - 1;
          r.start = a;
          r.length = b - a + 1;
        }
      }
      // A start at or past the end overlaps nothing. That takes in a suffix of zero bytes
      // ("-0", starting at SIZE), which as a range of length 0 would give the impossible
      // "bytes SIZE-(SIZE-1)/SIZE", and every range of an empty body.
      if (r.start >= size) {
        dropped = true;
      } else {
        if (found < kMaxRanges) set.ranges[found] = r;
        ++found;
        if (!tooLong) {
          sum += r.length;  // each length <= size, so this stays below 2 * size
          tooLong = sum > size;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (found == 0) {
    // An empty body overlaps nothing, and some clients send a Range with every request: treat
    // that as no Range at all rather than failing every fetch of an empty file.
    if (dropped && size > 0) set.outcome = RangeOutcome::kNoOverlap;
    return set;
  }
  // Ranges that together ask for more than the body are an attack or a confused client;
  // the whole body is the cheaper and still correct answer.
  if (tooLong || found > kMaxRanges) return set;
  set.outcome = RangeOutcome::kPartial;
  set.count = found;
  return set;
}

}  // namespace platform::fileserver

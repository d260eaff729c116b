#pragma once
// Choosing the content coding of an answer from the request's Accept-Encoding header, among the
// forms a file has: its original bytes (identity) and, where compiled in, Brotli and gzip.

#include <cstddef>
#include <string_view>

namespace platform::fileserver {

enum class Coding { kIdentity, kBrotli, kGzip };

// The coding's name as Content-Encoding writes it ("br", "gzip"); empty for identity.
std::string_view CodingName(Coding c);

// Entries of the header read; the rest of a longer list is ignored. Real browsers send four or
// five, so this only bounds the work a hostile header can cause.
inline constexpr std::size_t kMaxCodings = 16;
// q-values have at most three decimals: q is counted in thousandths, 0 to 1000.
inline constexpr int kQScale = 1000;

// The sizes of the forms on offer; 0 means the file has no such form.
struct Forms {
  std::size_t identity = 0;
  std::size_t br = 0;
  std::size_t gzip = 0;
};

// The form to send for the header's value (empty when absent: then only identity is chosen).
// Names are matched without regard to case, and "x-gzip" counts as "gzip"; an entry's q is its
// "q=" parameter (1 without one), an entry with a malformed q is skipped, and of a coding listed
// twice the first entry counts. A coding not listed takes the q of "*", if listed, and is not
// acceptable otherwise; identity, unless listed itself or excluded through "*", is acceptable but
// loses to any coding with q above 0. Among the acceptable forms the highest q wins, a tie goes to
// the smaller form, and a tie in size to br before gzip before identity. When no form is
// acceptable the original is sent all the same.
Coding ChooseCoding(std::string_view acceptEncoding, const Forms& forms);

}  // namespace platform::fileserver

#pragma once
// The kinds of the site's answers, as its handlers tell them to the server's counts
// (AnswerReport::kind) and as the metrics name them.

#include <array>
#include <cstdint>
#include <string_view>

namespace kind {

enum Kind : std::uint8_t {
  kOther = 0,  // whatever no handler named: the router's own 400, a bare 500
  kPage,       // a whole page
  kFragment,   // a page's content alone, for the htmx script
  kRedirect,   // to the language prefix or to a cleaned path
  kFile,       // a compiled-in file, or the file route's 404 and listings
};

// The metrics' label of each kind, by its number.
inline constexpr std::array<std::string_view, 5> kNames = {"other", "page", "fragment", "redirect", "file"};

}  // namespace kind

#pragma once
// Reading the entity-tag lists of If-Match and If-None-Match.

#include <cstddef>
#include <string_view>

namespace platform::fileserver {

// The length of the entity tag at the start of s ("\"x\"" or weak "W/\"x\""), or 0 when s does
// not start with one.
std::size_t EntityTagLength(std::string_view s);

// Whether the list, read from the left (blanks and commas skipped), reaches "*" before the first
// entry that is neither "*" nor a quoted entity tag. The served files carry no entity tag, so
// "*" is the only entry that can ever match.
bool ListReachesStar(std::string_view list);

}  // namespace platform::fileserver

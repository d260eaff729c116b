#pragma once
// Reading the entity-tag lists of If-Match and If-None-Match.

#include <cstddef>
#include <string_view>

namespace platform::fileserver {

// The length of the entity tag at the start of s ("\"x\"" or weak "W/\"x\""), or 0 when s does
// not start with one.
std::size_t EntityTagLength(std::string_view s);

// How two entity tags are compared (RFC 9110, 8.8.3.2): strongly, as If-Match does, where both
// must be strong and alike; or weakly, as If-None-Match does, where the opaque parts must be.
enum class Compare { kStrong, kWeak };

// Whether the list matches the answer's strong tag etag (quotes included; empty when the answer
// has none): read from the left (blanks and commas skipped), it reaches "*" or a tag equal to
// etag by cmp before the first entry that is neither "*" nor a quoted entity tag. Without an
// etag "*" is the only entry that can ever match.
bool ListMatches(std::string_view list, std::string_view etag, Compare cmp);

// Whether an If-Range value lets the range through: only a strong tag equal to etag does (a date
// cannot, since nothing has a modification time).
bool IfRangeMatches(std::string_view value, std::string_view etag);

}  // namespace platform::fileserver

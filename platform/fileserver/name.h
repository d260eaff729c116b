#pragma once
// The lexical cleaning of a request path into the name of an entry of the served tree.

#include <memory_resource>
#include <string>
#include <string_view>

namespace platform::fileserver {

// Cleans path, which begins with "/", into out: runs of "/" become one, "." segments go, ".."
// removes itself and the segment before it (never climbing above the root), and a trailing "/"
// goes unless the whole result is "/". The result always begins with "/" and never holds a "."
// or ".." segment, so no request can name anything outside the served folder.
void CleanName(std::string_view path, std::pmr::string& out);

}  // namespace platform::fileserver

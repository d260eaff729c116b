/*
 * Empties the caller's string, then has http::AppendCleanPath append the cleaned path to it.
 */
#include "platform/fileserver/name.h"

#include "platform/http/text.h"

namespace platform::fileserver {

void CleanName(std::string_view path, std::pmr::string& out) {
  out.clear();
  out.reserve(path.size() + 1);
  http::AppendCleanPath(out, path, false);
}

}  // namespace platform::fileserver

#include "platform/fileserver/name.h"

namespace platform::fileserver {

void CleanName(std::string_view path, std::pmr::string& out) {
  out.clear();
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // Back to the "/" before the last segment; at the root there is none to remove.
      std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
}

}  // namespace platform::fileserver

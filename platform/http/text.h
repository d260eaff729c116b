#pragma once
// Small text transformations shared by the redirect answer, the router and the file server.

#include <cstddef>
#include <string_view>

namespace platform::http {

// Appends p cleaned lexically as a rooted path: runs of "/" become one, "." segments go, ".."
// takes the segment before it along (none above the root), and the empty path is "/". A trailing
// "/" of p stays only when keepTrailingSlash is set. Out is any string type.
template <class Out>
void AppendCleanPath(Out& out, std::string_view p, bool keepTrailingSlash) {
  const std::size_t floor = out.size() + 1;
  out.push_back('/');
  std::size_t r = 0;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > floor) {
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != floor) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (keepTrailingSlash && !p.empty() && p.back() == '/' && out.size() != floor) out.push_back('/');
}

// Appends s with &, <, >, " and ' written as &amp; &lt; &gt; &#34; &#39;, for HTML text and
// attribute values alike.
template <class Out>
void AppendHTMLEscaped(Out& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace platform::http

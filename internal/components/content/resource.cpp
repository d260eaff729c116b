/*
 * Finds pages by binary search, and versions and homes by linear scan, giving pointers into the
 * site's own tables or null.
 */
#include "internal/components/content/resource.h"

#include <algorithm>

namespace content {

const Version* Page::In(std::string_view lang) const {
  for (const Version* v : versions)
    if (v->lang == lang) return v;
  return nullptr;
}

const Page* Site::Find(std::string_view uid) const {
  // Out-of-order pages would be missed; lower_bound stops at the first uid not less than the
  // wanted one, so a missing "b" lands on "c".
  auto it =
      std::lower_bound(pages.begin(), pages.end(), uid, [](const Page& p, std::string_view u) { return p.uid < u; });
  return it != pages.end() && it->uid == uid ? &*it : nullptr;
}

const Home* Site::HomeOf(std::string_view lang) const {
  for (const Home& h : homes)
    if (h.lang == lang) return &h;
  return nullptr;
}

}  // namespace content

#pragma once
// The site's content model: the page record and the page source.

#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace page {

// One page of content; a plain value, copied wherever it is passed.
struct Page {
  std::string UID;            // the page's URL segment
  std::string Title;          // the heading of its home tile and of its content page
  std::string CoverImageUID;  // carried along; no template reads it yet
};

// The page source: a fixed list, the same for every request. No state, so one instance serves
// every thread.
class Service {
 public:
  // A new list on every call, owned by the caller; never an error.
  std::pair<std::vector<Page>, platform::Error> GetPages() const;
};

}  // namespace page

#pragma once
// What the document of a content page (Document, and the Fragment of a boosted request) says
// about the page besides its main element: the head's texts and links, and the path that the
// header's language links lead to.

#include <span>
#include <string_view>

#include "internal/components/content/resource.h"

namespace layouts {

// Every text must outlive the render; they are the build's content or the request's arena.
struct Head {
  std::string_view lang = {};         // the language of the address: the document's and the header's
  std::string_view title = {};        // the document's title
  std::string_view description = {};  // <meta name="description">; none when empty
  std::string_view uid = {};          // the page's uid, empty for the home: a language link leads to /<code>/<uid>
  std::string_view feed = {};         // the absolute address of the language's feed
  // The page's real versions, each named by a <link rel="alternate" hreflang>.
  std::span<const content::Version* const> alternates = {};
  // The version shown in place of a missing one, named by <link rel="canonical">; or null.
  const content::Version* canonical = nullptr;
};

}  // namespace layouts

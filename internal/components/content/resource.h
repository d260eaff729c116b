#pragma once
// The site's content as the build compiled it from the content folder (tools/content): every
// page in each language it is written in, each language's home tiles and feed, the sitemap. All
// of it is fixed data in the binary, made before main and only read afterwards.

#include <cstddef>
#include <span>
#include <string_view>

namespace content {

// A page's HTML, held by the unit the build makes of its file: as its pointer and size rather
// than a string_view, so that the unit needs no header and compiles in a few milliseconds.
struct Body {
  const char* const* data;
  const std::size_t* size;

  std::string_view operator*() const { return {*data, *size}; }
};

// One page in one language: one file <uid>.<lang>.md.
struct Version {
  std::string_view uid;
  std::string_view lang;
  std::string_view title;
  std::string_view description;  // empty when the file gives none
  std::string_view date;         // RFC 3339; empty when the file gives none
  std::string_view cover;        // the tile's image address; empty when none
  std::string_view url;          // its absolute address, on the site's origin
  Body html;                     // the body, HTML from the Markdown
};

// A page: its versions, the default language's first.
struct Page {
  std::string_view uid;
  std::span<const Version* const> versions;

  // The version written in lang, or null.
  const Version* In(std::string_view lang) const;
};

// A feed entry: the entry up to its content, then the page's HTML (inside CDATA sections), then
// kFeedEntryTail.
struct FeedEntry {
  std::string_view head;
  Body html;
};
inline constexpr std::string_view kFeedEntryTail = "]]></content></entry>";
inline constexpr std::string_view kFeedTail = "</feed>\n";

// One language's home page and feed.
struct Home {
  std::string_view lang;
  const Version* index;                   // _index.<lang>.md: the home's title, description and text; or null
  std::span<const Version* const> tiles;  // weight, then newest date, then uid
  std::string_view feedURL;               // the feed's absolute address
  std::string_view feedHead;              // the feed up to its first entry
  std::span<const FeedEntry> feed;        // dated pages, newest first
};

struct Site {
  std::span<const Page> pages;  // by uid, in byte order
  std::span<const Home> homes;  // one per language, the default's first
  std::string_view sitemap;     // the whole document
  std::string_view origin;      // the scheme and host the site is published under

  // Content mode: the folder held a page for this build (drafts count only where they are built).
  bool Enabled() const { return !pages.empty(); }
  // The page with this uid, or null.
  const Page* Find(std::string_view uid) const;
  // The home of lang, or null.
  const Home* HomeOf(std::string_view lang) const;
};

// The site of this build.
const Site& Get();

}  // namespace content

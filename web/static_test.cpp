#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "web/resource.h"

namespace web {
namespace {

using platform::embed::DirEntry;
using platform::embed::File;
using ::testing::ElementsAre;
using ::testing::Pair;

const char* const kFiles[] = {
    "css/input.css",
    "css/output.css",
    "favicon.png",
    "fonts/Outfit-Latin-Variable.woff2",
    "fonts/Outfit-LatinExt-Variable.woff2",
    "js/htmx.min.js",
    "robots.txt",
};

std::string OnDisk(const std::string& rel) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/web/static/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Static, ViewListsTheTopFolderInNameOrder) {
  File top;
  ASSERT_FALSE(GetStaticFS().Open(".", top));
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : top.ReadDir()) got.emplace_back(std::string(e.name), e.isDir);
  EXPECT_THAT(got, ElementsAre(Pair("css", true), Pair("favicon.png", false), Pair("fonts", true), Pair("js", true),
                               Pair("robots.txt", false)));
}

TEST(Static, HoldsExactlyTheFilesOnDisk) {
  std::vector<std::string> walked;
  platform::embed::FS view = GetStaticFS();
  EXPECT_FALSE(view.Walk(".", [&](std::string_view path, const DirEntry& e, const platform::Error& err) {
    if (!e.isDir) walked.emplace_back(path);
    return err;
  }));
  EXPECT_THAT(walked, ::testing::ElementsAreArray(kFiles));
  for (const char* rel : kFiles) {
    File f;
    ASSERT_FALSE(view.Open(rel, f)) << rel;
    const std::string want = OnDisk(rel);
    ASSERT_FALSE(want.empty()) << rel;
    EXPECT_TRUE(f.Contents() == want) << rel << " differs from web/static/" << rel;
    EXPECT_EQ(f.Stat().size, want.size()) << rel;
  }
}

TEST(Static, WholeSetKeepsTheStaticFolder) {
  File f;
  ASSERT_FALSE(Static().Open("static/favicon.png", f));
  EXPECT_EQ(f.Contents().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(Static().Open("favicon.png", f).Is(platform::embed::ErrNotExist()));
  // Two views share the bytes: nothing is copied per view.
  File a, b;
  ASSERT_FALSE(GetStaticFS().Open("js/htmx.min.js", a));
  ASSERT_FALSE(GetStaticFS().Open("js/htmx.min.js", b));
  EXPECT_EQ(a.Contents().data(), b.Contents().data());
}

// Every body and form starts on a page of its own (platform/embed), in memory and in the
// executable's file alike, so that its bytes share no page with another's.
TEST(Static, EveryBodyStartsOnAPage) {
  for (const char* rel : kFiles) {
    File f;
    ASSERT_FALSE(GetStaticFS().Open(rel, f)) << rel;
    const platform::embed::FileData& d = f.Data();
    for (std::string_view bytes : {d.data, d.br.data, d.gzip.data}) {
      if (bytes.empty()) continue;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 4096, 0u) << rel;
    }
  }
}

TEST(Static, RobotsAllowEverythingAndNameTheHost) {
  File f;
  ASSERT_FALSE(GetStaticFS().Open("robots.txt", f));
  std::string_view text = f.Contents();
  // The origin itself is set in one place, scripts/assets.sh; here only its form is checked:
  // scheme and host, no path, no trailing slash, on the last of five lines.
  constexpr std::string_view head = "User-agent: *\nAllow: /\n\n# Host\nHost: https://";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with("\n")) << text;
  std::string_view host = text.substr(head.size(), text.size() - head.size() - 1);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of("/\n ?#"), std::string_view::npos) << host;
}

// Every file carries a tag of its bytes, and every text file the forms of web/precompressed
// (which scripts/check-assets.sh proves to be its compressed bytes); the forms have tags of their
// own.
TEST(Static, FilesCarryTheirTagsAndPrecompressedForms) {
  std::set<std::string> tags;
  int forms = 0;
  for (const char* rel : kFiles) {
    File f;
    ASSERT_FALSE(GetStaticFS().Open(rel, f)) << rel;
    const platform::embed::FileData& d = f.Data();
    EXPECT_THAT(std::string(d.etag), ::testing::MatchesRegex("\"[0-9a-f]{20}\"")) << rel;
    tags.emplace(d.etag);
    for (auto [suffix, form] : {std::pair{".br", d.br}, std::pair{".gz", d.gzip}}) {
      std::ifstream in(std::string(QM_SOURCE_DIR) + "/web/precompressed/" + rel + suffix, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      EXPECT_TRUE(form.data == s.str()) << rel << suffix;
      if (form.data.empty()) continue;
      ++forms;
      EXPECT_LT(form.data.size(), d.data.size()) << rel << suffix;
      EXPECT_THAT(std::string(form.etag), ::testing::MatchesRegex("\"[0-9a-f]{20}\"")) << rel << suffix;
      tags.emplace(form.etag);
    }
  }
  EXPECT_EQ(tags.size(), std::size(kFiles) + forms);
  // The stylesheet and the script that every page loads are the ones worth compressing.
  for (const char* rel : {"css/output.css", "js/htmx.min.js"}) {
    File f;
    ASSERT_FALSE(GetStaticFS().Open(rel, f));
    EXPECT_FALSE(f.Data().br.data.empty()) << rel;
    EXPECT_FALSE(f.Data().gzip.data.empty()) << rel;
  }
}

}  // namespace
}  // namespace web

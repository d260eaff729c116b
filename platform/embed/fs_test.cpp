/*
 * Exercises path checking, opening, listing, nested views and walking on small trees built in
 * memory by MakeTree. Many of the tests start from StaticView, a view rooted at "static", so the
 * names they pass leave that folder out. An Error tests true when something failed, hence
 * EXPECT_FALSE around a call means that it succeeded. Names in entries and file infos point into
 * tree nodes, so a File or a view has to hold the tree while they are read; file contents point at
 * the compiled-in bytes instead.
 */
#include "platform/embed/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::embed {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Binary content with a NUL and high bytes, so that a copy that stops at NUL or sign-extends
// shows up.
constexpr std::string_view kIcon("\x89PNG\r\n\x1a\n\0\xff\x01tail", 14);

// Deliberately out of order, so that the tree has to sort.
const FileData kFiles[] = {
    {"static/robots.txt", "User-agent: *\n"},
    {"static/js/htmx.min.js", "(function(){})()"},
    {"static/favicon.png", kIcon},
    {"static/fonts/Outfit-LatinExt-Variable.woff2", "wOF2ext"},
    {"static/fonts/Outfit-Latin-Variable.woff2", "wOF2latin"},
    {"static/css/output.css", "body{}"},
    {"static/css/input.css", "@import \"tailwindcss\";\n"},
};

// The local view of the whole tree dies on return, but the result shares ownership of the tree.
// EXPECT is used because gtest's ASSERT macros return void and so don't compile in a function that
// returns a value.
FS StaticView() {
  FS all(MakeTree(kFiles));
  // FS has no default constructor; a null tree makes a placeholder for Sub to overwrite.
  FS view(nullptr);
  EXPECT_FALSE(all.Sub("static", view));
  return view;
}

// Copies the names, since a DirEntry only points into the tree, which may go away with a temporary
// view. If Open fails, f keeps its null node and lists as empty, so the caller's matcher fails
// without a crash.
std::vector<std::pair<std::string, bool>> List(const FS& fs, std::string_view dir) {
  File f;
  Error err = fs.Open(dir, f);
  EXPECT_FALSE(err) << err.Message();
  std::vector<std::pair<std::string, bool>> out;
  for (const DirEntry& e : f.ReadDir()) out.emplace_back(std::string(e.name), e.isDir);
  return out;
}

TEST(EmbedFS, TopFolderListsEntriesInByteOrder) {
  EXPECT_THAT(List(StaticView(), "."), ElementsAre(Pair("css", true), Pair("favicon.png", false), Pair("fonts", true),
                                                   Pair("js", true), Pair("robots.txt", false)));
  // Byte order: capitals before small letters, "-" before "." before letters, a prefix first.
  const FileData mixed[] = {{"b", ""}, {"a.txt", ""}, {"a", ""}, {"Z", ""}, {"a-b", ""}, {"_", ""}};
  // In bytes: "Z" is 0x5A, "_" 0x5F and "a" 0x61; "a-b" precedes "a.txt" because "-" is 0x2D and
  // "." is 0x2E.
  EXPECT_THAT(List(FS(MakeTree(mixed)), "."), ElementsAre(Pair("Z", false), Pair("_", false), Pair("a", false),
                                                          Pair("a-b", false), Pair("a.txt", false), Pair("b", false)));
  // The names part after "Outfit-Latin", where "-" (0x2D) sorts before "E" (0x45).
  EXPECT_THAT(List(StaticView(), "fonts"),
              ElementsAre(Pair("Outfit-Latin-Variable.woff2", false), Pair("Outfit-LatinExt-Variable.woff2", false)));
}

TEST(EmbedFS, ValidPath) {
  struct Case {
    std::string_view path;
    bool valid;
  };
  // Only a whole element equal to "." or ".." is refused, so "..." and "a..b/c" pass. "a/" fails
  // because an empty element is left once "a/" is cut off.
  const Case cases[] = {
      {".", true},    {"a", true},   {"a/b", true},   {"a/b.c", true},   {"...", true},   {"a..b/c", true},
      {"", false},    {"/", false},  {"/a", false},   {"a/", false},     {"a//b", false}, {"./a", false},
      {"a/.", false}, {"..", false}, {"../a", false}, {"a/../b", false}, {"./", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << '"' << c.path << '"';
}

TEST(EmbedFS, OpenTellsInvalidFromNotFound) {
  struct Case {
    std::string_view name;
    const Error* cause;
    std::string_view message;
  };
  // "favicon.png/x" is a valid path, but the lookup reaches a file node, which has no children.
  // "static" is missing because names are relative to the view's root. Messages quote the name as
  // passed, not joined with that root.
  const Case cases[] = {
      {"favicon.png/x", &ErrNotExist(), "open favicon.png/x: file does not exist"},
      {"nothing", &ErrNotExist(), "open nothing: file does not exist"},
      {"css/nothing.css", &ErrNotExist(), "open css/nothing.css: file does not exist"},
      {"static", &ErrNotExist(), "open static: file does not exist"},
      {"../x", &ErrInvalid(), "open ../x: invalid argument"},
      {"css/", &ErrInvalid(), "open css/: invalid argument"},
      {"", &ErrInvalid(), "open : invalid argument"},
      {"/x", &ErrInvalid(), "open /x: invalid argument"},
      {"a//b", &ErrInvalid(), "open a//b: invalid argument"},
  };
  FS view = StaticView();
  for (const Case& c : cases) {
    File f;
    Error err = view.Open(c.name, f);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(*c.cause)) << c.name;
    // Also checks the opposite sentinel, so an error that matched both causes would fail.
    EXPECT_FALSE(err.Is(c.cause == &ErrNotExist() ? ErrInvalid() : ErrNotExist())) << c.name;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(EmbedFS, OpenBorrowedFindsWhatOpenFinds) {
  FS view = StaticView();
  for (std::string_view name : {"favicon.png", "css", ".", "fonts/Outfit-Latin-Variable.woff2"}) {
    File owned, borrowed;
    ASSERT_FALSE(view.Open(name, owned)) << name;
    // A borrowed file has no hold on the tree; it stays usable here because view outlives it.
    ASSERT_FALSE(view.OpenBorrowed(name, borrowed)) << name;
    EXPECT_EQ(borrowed.Stat().name, owned.Stat().name) << name;
    EXPECT_EQ(borrowed.IsDir(), owned.IsDir()) << name;
    // Compares addresses, not text: both files must refer to the same bytes. For folders both
    // pointers are null.
    EXPECT_EQ(borrowed.Contents().data(), owned.Contents().data()) << name;
    EXPECT_EQ(borrowed.ReadDir().size(), owned.ReadDir().size()) << name;
  }
  for (std::string_view name : {"nothing", "css/", "../x"}) {
    File owned, borrowed;
    Error a = view.Open(name, owned), b = view.OpenBorrowed(name, borrowed);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(b.Message(), a.Message());
  }
}

TEST(EmbedFS, StatReportsNameSizeAndKind) {
  FS view = StaticView();
  struct Case {
    std::string_view path, name;
    std::size_t size;
    bool isDir;
  };
  // The last row gives "static", not ".", because a view only changes the starting node and Stat
  // reads that node's own name. Size 9 is the length of "wOF2latin".
  const Case cases[] = {
      {"favicon.png", "favicon.png", kIcon.size(), false},
      {"fonts/Outfit-Latin-Variable.woff2", "Outfit-Latin-Variable.woff2", 9, false},
      {"css", "css", 0, true},
      {".", "static", 0, true},
  };
  for (const Case& c : cases) {
    File f;
    ASSERT_FALSE(view.Open(c.path, f)) << c.path;
    FileInfo info = f.Stat();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.size, c.size) << c.path;
    EXPECT_EQ(info.isDir, c.isDir) << c.path;
    EXPECT_EQ(f.IsDir(), c.isDir) << c.path;
  }
  File root;
  // Only the top node of the tree itself is named ".".
  ASSERT_FALSE(FS(MakeTree(kFiles)).Open(".", root));
  EXPECT_EQ(root.Stat().name, ".");
}

TEST(EmbedFS, ContentsAreTheEmbeddedBytes) {
  // The views here are temporaries: an open file must keep the tree alive on its own.
  File f;
  ASSERT_FALSE(StaticView().Open("favicon.png", f));
  EXPECT_EQ(f.Contents(), kIcon);
  EXPECT_EQ(f.Contents().data(), kIcon.data());  // no copy
  File dir;
  ASSERT_FALSE(StaticView().Open("css", dir));
  EXPECT_TRUE(dir.Contents().empty());
  EXPECT_TRUE(f.ReadDir().empty());
}

TEST(EmbedFS, SubOnlyChecksTheName) {
  FS all(MakeTree(kFiles));
  FS absent(nullptr);
  ASSERT_FALSE(all.Sub("nothing", absent));
  // Even "." fails: the null root node is caught before the lookup, which would otherwise hand
  // back its starting node for ".".
  for (std::string_view name : {".", "css", "css/input.css"}) {
    File f;
    Error err = absent.Open(name, f);
    EXPECT_TRUE(err.Is(ErrNotExist())) << name;
  }
  File f;
  EXPECT_EQ(absent.Open("css", f).Message(), "open css: file does not exist");

  FS bad(nullptr);
  Error err = all.Sub("static/", bad);
  EXPECT_TRUE(err.Is(ErrInvalid()));
  EXPECT_EQ(err.Message(), "sub static/: invalid argument");

  // Views nest, and "." is the view itself.
  FS css(nullptr), same(nullptr);
  ASSERT_FALSE(all.Sub("static", css));
  // Input and output are the same view. This works because Sub builds the result in a local and
  // moves it to the output last.
  ASSERT_FALSE(css.Sub("css", css));
  ASSERT_FALSE(css.Sub(".", same));
  ASSERT_FALSE(same.Open("output.css", f));
  EXPECT_EQ(f.Contents(), "body{}");
}

TEST(EmbedFS, WalkGoesDepthFirstInNameOrder) {
  std::vector<std::pair<std::string, bool>> seen;
  Error err = StaticView().Walk(".", [&](std::string_view path, const DirEntry& e, const Error& err) {
    EXPECT_FALSE(err) << path;
    seen.emplace_back(std::string(path), e.isDir);
    return Error();
  });
  EXPECT_FALSE(err);
  // Files and folders are interleaved by name, so "favicon.png" comes between "css" and "fonts".
  // Children of "." get no "./" prefix.
  EXPECT_THAT(seen, ElementsAre(Pair(".", true), Pair("css", true), Pair("css/input.css", false),
                                Pair("css/output.css", false), Pair("favicon.png", false), Pair("fonts", true),
                                Pair("fonts/Outfit-Latin-Variable.woff2", false),
                                Pair("fonts/Outfit-LatinExt-Variable.woff2", false), Pair("js", true),
                                Pair("js/htmx.min.js", false), Pair("robots.txt", false)));

  seen.clear();
  EXPECT_FALSE(FS(MakeTree(kFiles)).Walk("static/fonts", [&](std::string_view path, const DirEntry& e, const Error&) {
    seen.emplace_back(std::string(path), e.isDir);
    return Error();
  }));
  // Paths start with the walk's root as it was passed, and that root is itself the first entry.
  EXPECT_THAT(seen, ElementsAre(Pair("static/fonts", true), Pair("static/fonts/Outfit-Latin-Variable.woff2", false),
                                Pair("static/fonts/Outfit-LatinExt-Variable.woff2", false)));
}

TEST(EmbedFS, WalkStopsAtTheFirstErrorOfTheCallback) {
  const Error stop = Error::New("stop");
  std::vector<std::string> seen;
  Error err = StaticView().Walk(".", [&](std::string_view path, const DirEntry&, const Error&) {
    seen.emplace_back(path);
    // The path is recorded before the error is returned, so "favicon.png" is the last one seen;
    // "fonts", "js" and "robots.txt" are never reached.
    return path == "favicon.png" ? stop : Error();
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_THAT(seen, ElementsAre(".", "css", "css/input.css", "css/output.css", "favicon.png"));
}

TEST(EmbedFS, WalkReportsAFailingRootToTheCallback) {
  FS absent(nullptr);
  ASSERT_FALSE(FS(MakeTree(kFiles)).Sub("nothing", absent));
  int calls = 0;
  // When the root can't be opened, the callback runs once with an empty entry and the open error,
  // and whatever it returns becomes the walk's result.
  Error got = absent.Walk(".", [&](std::string_view path, const DirEntry&, const Error& err) {
    ++calls;
    EXPECT_EQ(path, ".");
    EXPECT_TRUE(err.Is(ErrNotExist()));
    return err;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.Message(), "open .: file does not exist");
  // A callback that shrugs the error off ends the walk without one.
  EXPECT_FALSE(absent.Walk(".", [](std::string_view, const DirEntry&, const Error&) { return Error(); }));
}

TEST(EmbedFS, ClashingPathsKeepTheFirstEntry) {
  // The second "a" is a duplicate, "a/b" needs a folder where a file stands, and "d" is already a
  // folder made for "d/e". The last three are invalid paths and are dropped before the tree is
  // searched.
  const FileData files[] = {
      {"a", "first"}, {"a", "second"},  {"a/b", "under a file"}, {"d/e", "x"}, {"d", "file over folder"},
      {"", "empty"},  {"../up", "out"}, {"./f", "dot"}};
  FS fs(MakeTree(files));
  EXPECT_THAT(List(fs, "."), ElementsAre(Pair("a", false), Pair("d", true)));
  File f;
  ASSERT_FALSE(fs.Open("a", f));
  EXPECT_EQ(f.Contents(), "first");
  EXPECT_TRUE(fs.Open("a/b", f).Is(ErrNotExist()));
}

TEST(EmbedFS, DataCarriesTagAndFormsThatAreNoEntries) {
  const FileData files[] = {{"d/a.css", "body{}", "\"t\"", {"B", "\"tb\""}, {"G", "\"tg\""}}, {"d/b.png", "png"}};
  FS fs(MakeTree(files));
  // The forms are fields of the file's own record, and only its path makes a node, so "d" lists
  // two entries.
  EXPECT_THAT(List(fs, "d"), ElementsAre(Pair("a.css", false), Pair("b.png", false)));
  File f;
  ASSERT_FALSE(fs.Open("d/a.css", f));
  EXPECT_EQ(f.Data().data, "body{}");
  EXPECT_EQ(f.Data().etag, "\"t\"");
  EXPECT_EQ(f.Data().br.data, "B");
  EXPECT_EQ(f.Data().gzip.etag, "\"tg\"");
  ASSERT_FALSE(fs.Open("d/b.png", f));
  EXPECT_TRUE(f.Data().etag.empty());
  EXPECT_TRUE(f.Data().br.data.empty());
  // No record was given for "d"; the folder follows from the paths below it, so its data and tag
  // stay empty.
  ASSERT_FALSE(fs.Open("d", f));
  EXPECT_TRUE(f.Data().data.empty());
  EXPECT_TRUE(f.Data().etag.empty());
}

}  // namespace
}  // namespace platform::embed

/*
 * Runs ParseTarget over a table of request targets, each into a fresh URL record, and compares the
 * decoded path, the escaped path and the query with the expected row.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <memory_resource>

namespace platform::http {
namespace {

TEST(ParseTarget, DecodesThePathAndKeepsAValidEscapingAsSent) {
  struct Case {
    const char* target;
    bool ok;
    // A C string ends at its first NUL, so no row can expect a path that holds one, as from "%00".
    const char* path;
    const char* escapedPath;
    const char* rawQuery;
  };
  const Case cases[] = {
      {"/de/asdf", true, "/de/asdf", "/de/asdf", ""},
      {"/a?x=1&y", true, "/a", "/a", "x=1&y"},
      {"/caf%C3%A9/%2F", true, "/caf\xc3\xa9//", "/caf%C3%A9/%2F", ""},
      // Sub-delimiters a browser sends unescaped stay as sent.
      {"/a'b(c)*[d]!", true, "/a'b(c)*[d]!", "/a'b(c)*[d]!", ""},
      // Not a valid escaping as sent: the decoded path is escaped anew.
      {"/a\"b", true, "/a\"b", "/a%22b", ""},
      {"/a%41\"", true, "/aA\"", "/aA%22", ""},
      {"/a b", true, "/a b", "/a%20b", ""},
      {"/\xc3\xa9", true, "/\xc3\xa9", "/%C3%A9", ""},
      {"/a%zz", false, "", "", ""},
      {"/a%4", false, "", "", ""},
      {"http://h/x%2Ey?q", true, "/x.y", "/x%2Ey", "q"},
      {"*", true, "*", "*", ""},
      {"/a\x7f", false, "", "", ""},
  };
  // Declared before the loop so that it outlives each URL whose strings draw on it; memory is
  // given back only when the test ends.
  std::pmr::monotonic_buffer_resource mr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    URL url(&mr);
    ASSERT_EQ(ParseTarget(c.target, url), c.ok);
    // What a refused target leaves in url is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.escapedPath, c.escapedPath);
    EXPECT_EQ(url.rawQuery, c.rawQuery);
  }
}

}  // namespace
}  // namespace platform::http

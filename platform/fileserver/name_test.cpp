/*
 * Checks CleanName against a table of raw paths and expected names, including climbs above the
 * root.
 */
#include "platform/fileserver/name.h"

#include <gtest/gtest.h>

namespace platform::fileserver {
namespace {

TEST(CleanName, Table) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/", "/"},
      {"/css/output.css", "/css/output.css"},
      {"/css/", "/css"},
      {"//css///output.css", "/css/output.css"},
      {"/./css/./output.css/.", "/css/output.css"},
      {"/css/../favicon.png", "/favicon.png"},
      {"/a/b/../../c", "/c"},
      {"/..", "/"},
      {"/../../../etc/passwd", "/etc/passwd"},
      {"/css/../../..//robots.txt", "/robots.txt"},
      {"/a/..", "/"},
      {"/...", "/..."},            // only exact "." and ".." are special
      {"/..a/b..", "/..a/b.."},
      {"/a\\..\\b", "/a\\..\\b"},  // backslashes are name bytes
  };
  // One string serves every case, so text left over from the case before would show as a mismatch.
  std::pmr::string out;
  for (const Case& c : cases) {
    CleanName(c.path, out);
    // The raw path identifies the failing row, as all rows share this line.
    EXPECT_EQ(out, c.name) << c.path;
  }
}

}  // namespace
}  // namespace platform::fileserver

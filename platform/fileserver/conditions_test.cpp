#include "platform/fileserver/conditions.h"

#include <gtest/gtest.h>

namespace platform::fileserver {
namespace {

TEST(ListReachesStar, Table) {
  struct Case {
    const char* list;
    bool star;
  } cases[] = {
      {"*", true},
      {"  *  ", true},
      {",,*", true},
      {"\"abc\"", false},
      {"\"abc\", *", true},
      {"W/\"abc\" , *", true},
      {"\"a\"\"b\",*", true},       // tags need no separator between them
      {"\"\", *", true},            // an empty tag is still a tag
      {"abc, *", false},            // stops at the first entry that is no tag
      {"W/abc, *", false},
      {"\"unterminated, *", false},
      {"\"bad tag\", *", false},   // a blank cannot be inside a tag
      {"w/\"abc\", *", false},     // the weak prefix is upper case
      {"", false},
      {" , ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ListReachesStar(c.list), c.star) << c.list;
}

TEST(EntityTagLength, StrongWeakAndBroken) {
  EXPECT_EQ(EntityTagLength("\"x\" rest"), 3u);
  EXPECT_EQ(EntityTagLength("W/\"xy\""), 6u);
  EXPECT_EQ(EntityTagLength("\"\""), 2u);
  EXPECT_EQ(EntityTagLength("W/"), 0u);
  EXPECT_EQ(EntityTagLength("x"), 0u);
  EXPECT_EQ(EntityTagLength("\"x"), 0u);
  EXPECT_EQ(EntityTagLength("\"a\x01\""), 0u);
}

}  // namespace
}  // namespace platform::fileserver

#include "platform/fileserver/conditions.h"

#include <gtest/gtest.h>

namespace platform::fileserver {
namespace {

TEST(ListMatches, WithoutATagOnlyStar) {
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
      {"\"a\"\"b\",*", true},  // tags need no separator between them
      {"\"\", *", true},       // an empty tag is still a tag
      {"abc, *", false},       // stops at the first entry that is no tag
      {"W/abc, *", false},
      {"\"unterminated, *", false},
      {"\"bad tag\", *", false},  // a blank cannot be inside a tag
      {"w/\"abc\", *", false},    // the weak prefix is upper case
      {"", false},
      {" , ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ListMatches(c.list, "", Compare::kStrong), c.star) << c.list;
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

TEST(ListMatches, AgainstATag) {
  constexpr std::string_view kTag = "\"abc\"";
  struct Case {
    const char* list;
    bool strong;  // If-Match
    bool weak;    // If-None-Match
  } cases[] = {
      {"\"abc\"", true, true},
      {"W/\"abc\"", false, true},  // a weak tag never matches strongly
      {"\"x\", \"abc\"", true, true},
      {"\"x\"\"abc\"", true, true},
      {"\"abcd\", \"ab\"", false, false},
      {"\"ABC\"", false, false},  // tags are compared byte for byte
      // The ends of the bytes a tag may hold: "!", "#" and "~", and obs-text, but not DEL.
      {"\"!#~\x80\xff\", \"abc\"", true, true},
      {"\"a\x7f\", \"abc\"", false, false},
      {"abc, \"abc\"", false, false},  // reading stops at the first entry that is no tag
      {"*", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListMatches(c.list, kTag, Compare::kStrong), c.strong) << c.list;
    EXPECT_EQ(ListMatches(c.list, kTag, Compare::kWeak), c.weak) << c.list;
  }
  // Without a tag of its own an answer matches only "*", even a list of empty tags.
  EXPECT_FALSE(ListMatches("\"\"", "", Compare::kWeak));
  EXPECT_TRUE(ListMatches("\"\", *", "", Compare::kWeak));
}

TEST(IfRangeMatches, OnlyTheSameStrongTag) {
  EXPECT_TRUE(IfRangeMatches("\"abc\"", "\"abc\""));
  EXPECT_TRUE(IfRangeMatches(" \"abc\" ", "\"abc\""));
  EXPECT_FALSE(IfRangeMatches("W/\"abc\"", "\"abc\""));
  EXPECT_FALSE(IfRangeMatches("\"abd\"", "\"abc\""));
  EXPECT_FALSE(IfRangeMatches("Sat, 01 Jan 2000 00:00:00 GMT", "\"abc\""));
  EXPECT_FALSE(IfRangeMatches("", ""));
  EXPECT_FALSE(IfRangeMatches("\"abc\"", ""));
}

}  // namespace
}  // namespace platform::fileserver

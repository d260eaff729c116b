/*
 * Arms, moves, disarms and expires entries in the deadline lists, one list per kind of wait, and
 * reads the lists back as short strings of letters. Each test owns its entries in a vector, and
 * the lists link those very objects through next and prev, so the vector must keep its size while
 * they are linked. Order turns a list into text and checks the back links on the way. Deadlines
 * are fixed offsets from t0 and the current time is passed to ExpireDue, so no result depends on a
 * real clock.
 */
#include "platform/http/deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

using std::chrono::seconds;

const LoopClock::time_point t0{};

// The names of w's entries from head to tail; the back links must give the same order.
std::string Order(const DeadlineLists& lists, Wait w, const std::vector<DeadlineEntry>& entries) {
  std::string forward;
  std::vector<const DeadlineEntry*> seen;
  for (const DeadlineEntry* e = lists.Head(w); e; e = e->next) {
    // The pointer difference is the entry's index, so entry 2 becomes c; this holds only for
    // entries of this vector.
    forward.push_back(static_cast<char>('a' + (e - entries.data())));
    seen.push_back(e);
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i]->prev, i == 0 ? nullptr : seen[i - 1]) << "back link of entry " << forward[i];
  return forward;
}

// Entries a, b, c, ... each armed in turn (a deadline in seconds; a negative one disarms it),
// then the order of the Read list.
struct Case {
  const char* what;
  std::vector<std::pair<int, int>> steps;  // entry index, seconds from t0 (-1: disarm)
  std::string read;
};

TEST(DeadlineListsTest, KeepsEachListSortedThroughArmAndDisarm) {
  const Case cases[] = {
      {"armed in the order of their deadlines", {{0, 1}, {1, 2}, {2, 3}}, "abc"},
      {"a deadline set earlier than the tail's walks back to its place", {{0, 1}, {1, 3}, {2, 2}}, "acb"},
      {"one earlier than every other becomes the head", {{0, 2}, {1, 3}, {2, 1}}, "cab"},
      {"equal deadlines keep the order they were armed in", {{0, 1}, {1, 1}, {2, 1}}, "abc"},
      {"the head disarmed", {{0, 1}, {1, 2}, {2, 3}, {0, -1}}, "bc"},
      {"the middle disarmed", {{0, 1}, {1, 2}, {2, 3}, {1, -1}}, "ac"},
      {"the tail disarmed, then a new tail", {{0, 1}, {1, 2}, {1, -1}, {2, 5}}, "ac"},
      {"re-armed later moves to the tail", {{0, 1}, {1, 2}, {0, 4}}, "ba"},
      {"disarming twice is harmless", {{0, 1}, {0, -1}, {0, -1}, {1, 2}}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DeadlineEntry> entries(3);
    DeadlineLists lists;
    for (auto [i, at] : c.steps) {
      // In the second case c, due at 2, is armed after b, due at 3, and has to land between a and
      // b: "acb".
      if (at < 0) lists.Disarm(entries[i]);
      else lists.Arm(entries[i], Wait::Read, t0 + seconds(at));
    }
    EXPECT_EQ(Order(lists, Wait::Read, entries), c.read);
    // Read is the one list used here, so the whole set is empty just when the expected text is.
    EXPECT_EQ(lists.Empty(), c.read.empty());
  }
}

TEST(DeadlineListsTest, AnEntryIsInOneListAtATime) {
  std::vector<DeadlineEntry> entries(2);
  DeadlineLists lists;
  lists.Arm(entries[0], Wait::Read, t0 + seconds(1));
  lists.Arm(entries[1], Wait::Read, t0 + seconds(2));
  // Entry a goes to Write without a Disarm first: arming alone has to take it off the Read list.
  lists.Arm(entries[0], Wait::Write, t0 + seconds(1));
  EXPECT_EQ(Order(lists, Wait::Read, entries), "b");
  EXPECT_EQ(Order(lists, Wait::Write, entries), "a");
  EXPECT_EQ(entries[0].wait, Wait::Write);
  lists.Disarm(entries[0]);
  lists.Disarm(entries[1]);
  EXPECT_EQ(entries[0].wait, Wait::None);
  EXPECT_TRUE(lists.Empty());
}

TEST(DeadlineListsTest, ExpiresWhatIsDueInEveryListAndNothingLater) {
  std::vector<DeadlineEntry> entries(5);
  DeadlineLists lists;
  lists.Arm(entries[0], Wait::Read, t0 + seconds(1));
  lists.Arm(entries[1], Wait::Read, t0 + seconds(3));
  lists.Arm(entries[2], Wait::Idle, t0 + seconds(2));
  lists.Arm(entries[3], Wait::Linger, t0 + seconds(2));
  lists.Arm(entries[4], Wait::Write, LoopClock::time_point::max());  // no limit
  std::string expired;
  auto expire = [&](DeadlineEntry& e) {
    expired += static_cast<char>('a' + (&e - entries.data()));
    // The callback unlinks the entry itself, while ExpireDue is still at work on the lists.
    lists.Disarm(e);
  };
  lists.ExpireDue(t0 + seconds(2), expire);
  // c and d fall due at exactly 2, so a deadline equal to the given time counts as due. The text
  // also fixes the order across lists: Read, Idle, Linger.
  EXPECT_EQ(expired, "acd");
  EXPECT_EQ(Order(lists, Wait::Read, entries), "b");
  // An entry moved to another list by its expiry is looked at again there.
  lists.ExpireDue(t0 + seconds(3), [&](DeadlineEntry& e) {
    // b moves to Linger with a deadline already due, so the same call has to hand it over again,
    // and the else branch then expires it.
    if (e.wait == Wait::Read) lists.Arm(e, Wait::Linger, t0 + seconds(3));
    else expire(e);
  });
  EXPECT_EQ(expired, "acdb");
  EXPECT_EQ(Order(lists, Wait::Write, entries), "e");
}

TEST(DeadlineListsTest, ForEachVisitsEveryEntryOnceThoughItMovesThem) {
  std::vector<DeadlineEntry> entries(3);
  DeadlineLists lists;
  lists.Arm(entries[0], Wait::Read, t0 + seconds(1));
  lists.Arm(entries[1], Wait::Idle, t0 + seconds(1));
  lists.Arm(entries[2], Wait::Write, t0 + seconds(1));
  std::vector<DeadlineEntry*> gathered;
  int visits = 0;
  lists.ForEach(gathered, [&](DeadlineEntry& e) {
    ++visits;
    lists.Arm(e, Wait::Linger, t0 + seconds(2));
  });
  EXPECT_EQ(visits, 3);
  // Equal deadlines keep the order of arming, so "abc" also shows that the visits went Read, Idle,
  // Write.
  EXPECT_EQ(Order(lists, Wait::Linger, entries), "abc");
}

}  // namespace
}  // namespace platform::http

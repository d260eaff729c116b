#include "platform/http/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::http {
namespace {

// Long enough to be queued by reference rather than copied.
const std::string kStatic(600, 'S');
const std::string kOtherStatic(700, 'T');

// Every unwritten byte, in order, and how many pieces they come in.
struct Unwritten {
  std::string bytes;
  std::size_t pieces = 0;
};

Unwritten Read(const OutputQueue& q) {
  iovec iov[16];
  const std::size_t n = q.Output(iov, 16);
  Unwritten u;
  for (std::size_t i = 0; i < n; ++i) u.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  u.pieces = n;
  return u;
}

// One step of a case: copied text, a static body ("S" or "T"), or the mark.
void Put(OutputQueue& q, const std::string& step) {
  if (step == "S") q.AppendStatic(kStatic);
  else if (step == "T") q.AppendStatic(kOtherStatic);
  else q.Append(step);
}

std::string Expand(const std::vector<std::string>& steps) {
  std::string s;
  for (const std::string& step : steps) s += step == "S" ? kStatic : step == "T" ? kOtherStatic : step;
  return s;
}

TEST(OutputQueueTest, RewindDropsExactlyWhatCameAfterTheMark) {
  struct Case {
    const char* what;
    std::vector<std::string> before, after, then;
    std::size_t pieces;  // of what is left once then is queued
  };
  const Case cases[] = {
      {"nothing before the mark", {}, {"abc", "S"}, {"x"}, 1},
      {"copied text merged into the segment that was open at the mark", {"head"}, {"more"}, {}, 1},
      {"a merged segment cut back, then merged again", {"head"}, {"more"}, {"tail"}, 1},
      {"a static body after the mark goes", {"head"}, {"S", "more"}, {"tail"}, 1},
      {"the mark after a static body", {"head", "S"}, {"more", "T"}, {}, 2},
      {"the mark after a static body, copied text after the rewind", {"head", "S"}, {"T"}, {"tail"}, 3},
      {"a short static body is copied, and rewound as copied text", {"head"}, {"short"}, {"tail"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputQueue q;
    for (const std::string& s : c.before) Put(q, s);
    const OutputQueue::Mark mark = q.GetMark();
    for (const std::string& s : c.after) Put(q, s);
    q.Rewind(mark);
    EXPECT_EQ(Read(q).bytes, Expand(c.before));
    EXPECT_EQ(q.pending(), Expand(c.before).size());
    for (const std::string& s : c.then) Put(q, s);
    std::vector<std::string> kept = c.before;
    kept.insert(kept.end(), c.then.begin(), c.then.end());
    const Unwritten u = Read(q);
    EXPECT_EQ(u.bytes, Expand(kept));
    EXPECT_EQ(u.pieces, c.pieces);
    EXPECT_EQ(q.pending(), u.bytes.size());
  }
}

// A mark taken after part of the output was written keeps the rest of it.
TEST(OutputQueueTest, RewindAfterAPartialWrite) {
  OutputQueue q;
  q.Append("first answer;");
  q.AppendStatic(kStatic);
  q.Consumed(6);
  const OutputQueue::Mark mark = q.GetMark();
  q.Append("second answer");
  q.AppendStatic(kOtherStatic);
  q.Rewind(mark);
  q.Append("refusal");
  EXPECT_EQ(Read(q).bytes, "answer;" + kStatic + "refusal");
  EXPECT_EQ(q.pending(), Read(q).bytes.size());
}

// A large static body is never copied: each write is given the body's own bytes from where the
// last one stopped, so a slow reader of a 4 MB picture holds no copy of it. Every byte comes out
// once, in order, whatever each write takes.
TEST(OutputQueueTest, ALargeStaticBodyGoesFromItsOwnBytesWhereverAWriteStopped) {
  static const std::string body = [] {
    std::string b(4 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  OutputQueue q;
  q.Append("head\r\n\r\n");
  q.AppendStatic(body);
  EXPECT_LT(q.capacity(), std::size_t{64 * 1024});
  std::string sent;
  for (const std::size_t take : {3, 100, 65536, 1, 2000000}) {
    iovec iov[4];
    const std::size_t n = q.Output(iov, 4);
    ASSERT_GE(n, 1u);
    const std::size_t fromBody = sent.size() < 8 ? 0 : sent.size() - 8;
    const iovec& b = iov[n - 1];
    EXPECT_EQ(static_cast<const char*>(b.iov_base), body.data() + fromBody);
    std::size_t left = take;
    for (std::size_t i = 0; i < n && left > 0; ++i) {
      const std::size_t k = std::min(left, iov[i].iov_len);
      sent.append(static_cast<const char*>(iov[i].iov_base), k);
      left -= k;
    }
    q.Consumed(take);
  }
  sent += Read(q).bytes;
  EXPECT_EQ(sent, "head\r\n\r\n" + body);
}

}  // namespace
}  // namespace platform::http

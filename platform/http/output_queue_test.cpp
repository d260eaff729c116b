#include "platform/http/output_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/http/memfile.h"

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
  const std::size_t n = q.Output(iov, 16, nullptr);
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

// A static body that lies in a file goes out by sendfile from a page boundary: the bytes before
// the first boundary in it go by reference with the head, and a part too short to keep a sendfile
// after them goes by reference whole. Every byte comes out once, in order.
TEST(OutputQueueTest, FileOutputStartsOnAPage) {
  constexpr std::size_t kSize = 16 * kFilePage;
  static const std::string body = [] {
    std::string b(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  ASSERT_TRUE(ServeFromMemoryFile(body));
  const std::int64_t bodyAt = FindMemoryFile(body).offset;
  struct Case {
    std::size_t from, len;
    bool byFile;
  };
  const Case cases[] = {
      {0, kSize, true},
      {100, kSize - 100, true},
      {kFilePage - 10, kSendfileMin + 10, true},
      {kFilePage - 10, kSendfileMin + 9, false},
      {kFilePage + 1, kSendfileMin + kFilePage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "+" << c.len);
    const std::string_view part = std::string_view(body).substr(c.from, c.len);
    OutputQueue q;
    q.Append("head\r\n\r\n");
    q.AppendStatic(part);
    iovec iov[8];
    FileOutput file;
    const std::size_t n = q.Output(iov, 8, &file);
    std::string sent;
    for (std::size_t i = 0; i < n; ++i) sent.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    if (!c.byFile) {
      EXPECT_LT(file.fd, 0);
      EXPECT_EQ(sent, "head\r\n\r\n" + std::string(part));
      continue;
    }
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ((file.offset - bodyAt) % static_cast<std::int64_t>(kFilePage), 0);
    std::string fromFile(file.len, '\0');
    ASSERT_EQ(::pread(file.fd, fromFile.data(), file.len, file.offset), static_cast<ssize_t>(file.len));
    EXPECT_EQ(sent + fromFile, "head\r\n\r\n" + std::string(part));
  }
}

}  // namespace
}  // namespace platform::http

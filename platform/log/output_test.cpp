#include "platform/log/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

// Standard error on a pipe (or a named one, a FIFO) for the life of the object; what arrived is
// read without waiting.
class StderrPipe {
 public:
  explicit StderrPipe(int size, bool named = false) {
    if (named) {
      char dir[] = "/tmp/qm-log-fifo-XXXXXX";
      EXPECT_NE(mkdtemp(dir), nullptr);
      const std::string path = std::string(dir) + "/fifo";
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
      fds_[0] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      fds_[1] = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      unlink(path.c_str());
      rmdir(dir);
    } else {
      EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    }
    EXPECT_GE(fcntl(fds_[1], F_SETPIPE_SZ, size), size);
    SetOutputFd(fds_[1]);
  }
  ~StderrPipe() {
    SetOutputFd(2);
    close(fds_[0]);
    close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }

  std::string Arrived() {
    std::string got;
    char buf[65536];
    for (pollfd p{fds_[0], POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2];
};

TEST(LoopBuffering, LinesWaitForTheFlushOrTheBoundOrTheThreadsEnd) {
  StderrPipe pipe(1 << 20);
  std::thread loop([&] {
    BeginLoopBuffering();
    WriteLines(Stream::Stderr, "a\n");
    WriteLines(Stream::Stderr, "b\nc\n");
    EXPECT_EQ(pipe.Arrived(), "");
    FlushLoop();
    EXPECT_EQ(pipe.Arrived(), "a\nb\nc\n");
    FlushLoop();
    EXPECT_EQ(pipe.Arrived(), "");

    const std::string line(999, 'x');
    std::size_t written = 0;
    while (written + 1000 < kLoopBatchBound) {
      WriteLines(Stream::Stderr, line + "\n");
      written += 1000;
    }
    EXPECT_EQ(pipe.Arrived(), "");
    WriteLines(Stream::Stderr, line + "\n");
    EXPECT_EQ(pipe.Arrived().size(), written + 1000);

    WriteLines(Stream::Stderr, "last\n");
  });
  loop.join();
  EXPECT_EQ(pipe.Arrived(), "last\n");

  // Other threads write straight away.
  WriteLines(Stream::Stderr, "main\n");
  EXPECT_EQ(pipe.Arrived(), "main\n");
}

// Whatever an event loop holds is written when the process exits, while the loop still runs.
TEST(LoopBufferingDeathTest, ExitWritesWhatTheLoopsHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        std::thread([&] {
          BeginLoopBuffering();
          WriteLines(Stream::Stderr, "held by a loop\n");
          char c = 1;
          if (write(ready[1], &c, 1) != 1) std::abort();
          for (;;) pause();
        }).detach();
        char c;
        if (read(ready[0], &c, 1) != 1) std::abort();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "held by a loop\n");
}

// Threads that buffer, flushing every few lines, and threads that write straight, all onto a
// small non-blocking pipe: the kernel takes batches in pieces and refuses writes while it is full,
// and loops find the lock taken and hand their batches over. Every line still arrives whole,
// once, in its thread's order.
TEST(LoopBuffering, ConcurrentBatchesStayWholeAndInOrder) {
  StderrPipe pipe(4096);
  ASSERT_EQ(fcntl(pipe.writer(), F_SETFL, O_NONBLOCK), 0);
  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(pipe.reader(), buf, sizeof buf)) > 0) {
      drained.append(buf, static_cast<std::size_t>(n));
      if (drained.size() >= 6 && drained.compare(drained.size() - 6, 6, " done\n") == 0) return;
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const std::string big(10000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const bool loop = t % 2 == 0;
      if (loop) BeginLoopBuffering();
      for (int i = 0; i < kLines; ++i) {
        const std::string head = "t=" + std::to_string(t) + " i=" + std::to_string(i);
        WriteLines(Stream::Stderr, head + (i % 100 == 0 ? " pad=" + big : " path=\"/a b\"") + "\n");
        if (loop && i % (3 + t) == 0) FlushLoop();
      }
    });
  }
  for (auto& w : writers) w.join();
  WriteLines(Stream::Stderr, "all done\n");
  reader.join();

  // The padding is compared as text: a regular expression over 10000 bytes recurses too deep.
  const std::string pad = " pad=" + big;
  const std::regex shape(R"(t=(\d) i=(\d+)( path="/a b")?)");
  std::map<int, int> next;
  std::size_t pos = 0, count = 0;
  while (pos < drained.size()) {
    const std::size_t nl = drained.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "cut-off last line";
    std::string line = drained.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "all done") break;
    const bool isBig = line.size() > pad.size() && line.compare(line.size() - pad.size(), pad.size(), pad) == 0;
    if (isBig) line.resize(line.size() - pad.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    ASSERT_EQ(m[3].matched, !isBig) << line;
    const int t = std::stoi(m[1].str());
    const int i = std::stoi(m[2].str());
    ASSERT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(isBig, i % 100 == 0) << line;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(pos, drained.size());
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

const std::regex kLostLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR log lines lost count=(\d+) stream=stderr\n)");

// A stream that fails drops its lines and counts them; once lines go out again, the count comes
// first, in a line of its own.
TEST(LostLines, AStreamThatFailsCountsAndTellsOnceLinesGoAgain) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  SetOutputFd(full);
  for (int i = 0; i < 3; ++i) WriteLines(Stream::Stderr, "dropped\n");
  {
    StderrPipe pipe(1 << 16);
    WriteLines(Stream::Stderr, "again\n");
    const std::string got = pipe.Arrived();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, kLostLine)) << got;
    EXPECT_EQ(m.position(), 0);
    EXPECT_EQ(m[1].str(), "3");
    EXPECT_EQ(got.substr(static_cast<std::size_t>(m.length())), "again\n");
    WriteLines(Stream::Stderr, "told once\n");
    EXPECT_EQ(pipe.Arrived(), "told once\n");
  }
  close(full);
}

// Writes a line longer than the pipe, then two that find no room, then one after the pipe was
// read empty.
void ExpectFillsInsideALineAndFinishesItFirst(StderrPipe& pipe) {
  const std::string big = std::string(6000, 'x') + "\n";
  WriteLines(Stream::Stderr, big);
  WriteLines(Stream::Stderr, "no room\n");
  WriteLines(Stream::Stderr, "no room either\n");
  const std::string before = pipe.Arrived();
  ASSERT_LT(before.size(), big.size());
  WriteLines(Stream::Stderr, "after\n");
  const std::string got = before + pipe.Arrived();
  ASSERT_EQ(got.substr(0, big.size()), big);
  std::smatch m;
  const std::string rest = got.substr(big.size());
  ASSERT_TRUE(std::regex_search(rest, m, kLostLine)) << rest;
  EXPECT_EQ(m.position(), 0);
  EXPECT_EQ(m[1].str(), "2");
  EXPECT_EQ(rest.substr(static_cast<std::size_t>(m.length())), "after\n");
}

// A pipe that fills inside a line: the rest of that line is owed and goes out first once the
// reader takes again, so the line arrives whole; the lines that found no room are counted. A
// FIFO is written by another way than an unnamed pipe, to the same end.
TEST(LostLines, AStreamThatFillsInsideALineFinishesItFirst) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "FIFO" : "pipe");
    StderrPipe pipe(4096, named);
    ExpectFillsInsideALineAndFinishesItFirst(pipe);
  }
}

}  // namespace
}  // namespace platform::log

// The server in the surroundings operators break: its log streams on a pipe nobody reads, on a
// full disk, closed, or on a pipe that fills and only later drains; few descriptors; a small
// address space; a port someone else holds. Each row says what must hold: it keeps serving
// (and stops by its signal with status 0), or it ends with the documented status and line.

#include <sys/ioctl.h>

#include <gmock/gmock.h>

#include <regex>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SURROUNDINGS_SANITIZED 1
#endif
#endif

enum class Streams { Files, PipeWithoutReader, DevFull, Closed, PipeFillsThenDrains };

struct Surrounding {
  const char* name;
  Streams streams = Streams::Files;
  rlim_t maxOpenFiles = 0;
  rlim_t maxAddressSpace = 0;
  int holders = 0;         // clients that connect at once, hold, and leave before the checks
  bool portTaken = false;  // then: ends with status 1 and the failed-start line
};

// Both ends of a pipe; what is still open is closed with it.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
  void Close(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
};

// A page, its fragment, a static file whole, a range of one, and a redirect, pipelined on one
// connection; each answer must come whole and as it always does.
void ExpectAnswersWhole(int port, const std::string& row) {
  const std::string head = " HTTP/1.1\r\nHost: localhost\r\n";
  const std::string requests = "GET /de/asdf" + head + "\r\n" + "GET /de/asdf" + head + "HX-Request: true\r\n\r\n" +
                               "GET /js/htmx.min.js" + head + "\r\n" + "GET /css/output.css" + head +
                               "Range: bytes=0-99\r\n\r\n" + "GET /asdf" + head + "Connection: close\r\n\r\n";
  // The last request closes the connection, so the read ends with the server's close.
  const auto answers = e2e::ParseResponses(e2e::Exchange(port, requests, e2e::kPatience));
  ASSERT_EQ(answers.size(), 5u) << row;
  EXPECT_EQ(answers[0].status, 200) << row;
  EXPECT_THAT(answers[0].body, ::testing::HasSubstr("<h2>asdf</h2>")) << row;
  EXPECT_THAT(answers[0].body, ::testing::EndsWith("</html>")) << row;
  EXPECT_EQ(answers[1].status, 200) << row;
  EXPECT_THAT(answers[1].body, ::testing::Not(::testing::HasSubstr("<html"))) << row;
  EXPECT_EQ(answers[2].status, 200) << row;
  EXPECT_EQ(answers[2].Header("Content-Length"), std::to_string(answers[2].body.size())) << row;
  EXPECT_GT(answers[2].body.size(), 50000u) << row;
  EXPECT_EQ(answers[3].status, 206) << row;
  EXPECT_EQ(answers[3].body.size(), 100u) << row;
  EXPECT_EQ(answers[4].status, 302) << row;
  EXPECT_EQ(answers[4].Header("Location"), "/de/asdf") << row;
}

// Every line on the stream is whole: a log line (or one of the server's own, which have no
// level) or a diagnostic line, never a piece of one, nor two run together.
void ExpectLinesWhole(const std::string& text, const std::string& row) {
  static const std::regex line(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*)|(layout:  (true|false)))");
  static const std::regex inner(R"(.\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |.layout: )");
  ASSERT_FALSE(text.empty()) << row;
  EXPECT_EQ(text.back(), '\n') << row << ": the stream ends inside a line";
  for (const std::string& l : e2e::Lines(text)) {
    EXPECT_TRUE(std::regex_match(l, line)) << row << ": " << l;
    EXPECT_FALSE(std::regex_search(l, inner)) << row << ": " << l;
  }
}

// A request that ends with the server's close, however long a loaded machine takes for it.
e2e::Response Get(int port, const std::string& target) {
  return e2e::Request(port, "GET", target, {}, "HTTP/1.1", e2e::kPatience);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Surroundings, EachRowHolds) {
  const std::vector<Surrounding> rows = {
      {"stderr and stdout on a pipe without a reader", Streams::PipeWithoutReader},
      {"stderr and stdout on /dev/full", Streams::DevFull},
      {"stderr and stdout closed", Streams::Closed},
      {"stderr and stdout on a pipe that fills, then drains", Streams::PipeFillsThenDrains},
      {"64 descriptors under 200 clients", Streams::Files, 64, 0, 200},
      {"an address space of 128 MiB", Streams::Files, 0, rlim_t{128} << 20},
      {"a port that is taken", Streams::Files, 0, 0, 0, true},
  };
  for (const Surrounding& row : rows) {
    const std::string name = row.name;
#ifdef SURROUNDINGS_SANITIZED
    // A sanitizer reserves terabytes of shadow memory: no address-space limit leaves it room.
    if (row.maxAddressSpace) continue;
#endif
#ifdef QM_SANITIZE_UNDEFINED
    // UBSan's check of a virtual call on a type it has not seen yet opens a pipe to test that the
    // vtable is readable: in a server with no descriptor left that fails, and it ends the server
    // as if the object were not what it is.
    if (row.maxOpenFiles) continue;
#endif
    e2e::SpawnOptions options;
    options.binary = QM_BINARY;
    options.maxOpenFiles = row.maxOpenFiles;
    options.maxAddressSpace = row.maxAddressSpace;
    Pipe pipe;
    int devFull = -1;
    std::optional<e2e::ServerProcess> holder;  // the server that holds the taken port
    switch (row.streams) {
      case Streams::Files: break;
      case Streams::PipeWithoutReader: pipe.Close(0); [[fallthrough]];
      case Streams::PipeFillsThenDrains:
        // A small pipe fills after a few dozen lines.
        ::fcntl(pipe.fd[1], F_SETPIPE_SZ, 4096);
        options.stderrFd = options.stdoutFd = pipe.fd[1];
        break;
      case Streams::DevFull:
        devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(devFull, 0);
        options.stderrFd = options.stdoutFd = devFull;
        break;
      case Streams::Closed: options.closeStreams = true; break;
    }
    if (row.portTaken) {
      holder.emplace();
      options.env.push_back("PORT=" + std::to_string(holder->port()));
      options.waitReady = false;
    }
    e2e::ServerProcess server(options);
    pipe.Close(1);
    if (devFull >= 0) ::close(devFull);

    if (row.portTaken) {
      EXPECT_EQ(server.WaitExit(e2e::kPatience), 1) << name;
      const auto records = server.LogRecords();
      ASSERT_FALSE(records.empty()) << name;
      EXPECT_EQ(records.back(), "ERROR Server failed to start error=\"cannot listen on :" +
                                    std::to_string(holder->port()) + ": Address already in use\"")
          << name;
      continue;
    }

    std::string drained;
    std::thread reader;
    if (row.streams == Streams::PipeFillsThenDrains) {
      // Nobody reads while the log passes the pipe's size many times over: the server goes on
      // answering, and drops what the pipe cannot take.
      constexpr int kWhileFull = 300;
      for (int i = 0; i < kWhileFull; ++i)
        ASSERT_EQ(Get(server.port(), "/robots.txt").status, 200) << name << " request " << i;
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe.fd[0], buf, sizeof buf)) > 0;)
          drained.append(buf, static_cast<std::size_t>(n));
      });
      // Once the reader has emptied the pipe, one line at a time while it takes them: the first
      // goes with the count of what was lost, and none is lost.
      for (int unread = 1; unread > 0;) {
        ASSERT_EQ(::ioctl(pipe.fd[0], FIONREAD, &unread), 0);
        std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; i < 20; ++i) EXPECT_EQ(Get(server.port(), "/favicon.png").status, 200) << name;
    }

    if (row.holders > 0) {
      // More clients than descriptors: the server takes what it can, the rest wait in the
      // listening queue; then they all leave.
      std::vector<int> clients;
      for (int i = 0; i < row.holders; ++i)
        if (int fd = e2e::Connect(server.port()); fd >= 0) clients.push_back(fd);
      EXPECT_EQ(clients.size(), static_cast<std::size_t>(row.holders)) << name;
      std::this_thread::sleep_for(300ms);
      for (int fd : clients) ::close(fd);
    }

    for (int round = 0; round < 10; ++round) {
      ExpectAnswersWhole(server.port(), name + " round " + std::to_string(round));
      if (::testing::Test::HasFailure()) break;
    }

    // A SIGPIPE from outside changes nothing; SIGTERM stops it as always.
    ASSERT_EQ(::kill(server.pid(), SIGPIPE), 0);
    ExpectAnswersWhole(server.port(), name + " after SIGPIPE");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.WaitExit(e2e::kPatience), 0) << name;

    if (row.streams == Streams::Files) {
      ExpectLinesWhole(server.Stderr(), name);
      ExpectLinesWhole(server.Stdout(), name);
    }
    if (row.streams == Streams::PipeFillsThenDrains) {
      reader.join();
      ExpectLinesWhole(drained, name);
      // Every dropped line is counted, and the count is told once the pipe takes lines again,
      // before the lines that come after it. (The pages that follow, many lines at once into a
      // pipe this small, may lose lines of their own, told in later lines.)
      static const std::regex lost(R"(ERROR log lines lost count=(\d+) stream=stderr)");
      std::smatch first;
      ASSERT_TRUE(std::regex_search(drained, first, lost)) << name << ": no report of lost lines";
      const auto reportAt = static_cast<std::size_t>(first.position());
      EXPECT_EQ(Count(drained, "path=/robots.txt ") + std::stoull(first[1].str()), 300u) << name;
      EXPECT_EQ(Count(drained, "path=/favicon.png "), 20u) << name;
      EXPECT_LT(reportAt, drained.find("path=/favicon.png ")) << name;
      EXPECT_THAT(drained, ::testing::HasSubstr(" INFO Server stopping signal=SIGTERM\n")) << name;
    }
  }
}

}  // namespace

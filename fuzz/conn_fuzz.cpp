// Whole byte streams through one connection and the real site pipeline.
//
// Input: one byte n (low four bits: how many split lengths follow; bit 7: the peer closes its
// side at the end), n bytes of split lengths, then the stream. The stream is fed in pieces of
// those lengths, in turn (a length of 0 fills the read space), and the output is taken back in
// pieces of the same lengths, so partial writes are part of every run.
//
// Besides the sanitizers, one property is checked: a stream split anywhere gives the same
// answers as the stream read at once. What may legitimately differ is left out: the Date header
// and multipart boundaries (normalised); streams that use "Expect: 100-continue", whose body
// arriving with its header or after it changes whether the connection stays open; a broken body,
// which is rejected before any handler runs when it comes with its header, but found only after
// the answer when it comes later (then the connection just closes); a request with two faults,
// refused for whichever is found first; and a header that the parser can already tell to be
// broken from the whole stream, where the split stream has not yet been given enough of it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/server.h"
#include "platform/http/conn.h"
#include "platform/log/log.h"

namespace {

namespace http = platform::http;

// Streams longer than this stop being compared: past the discard limit, a body that arrives
// later than its header closes the connection where one that came along would not.
constexpr std::size_t kCompareBelow = 128 * 1024;

// How many requests reached the pipeline.
std::uint64_t served = 0;

const http::Handler& Pipeline() {
  static const http::HandlerPtr handler = [] {
    platform::log::SetOutputForTesting([](std::string_view) {});
    platform::log::SetLevel(platform::log::Level::Debug);
    http::HandlerPtr site = server::Server{}.RegisterRoutes();
    return http::MakeHandler([site](http::ResponseWriter& w, const http::Request& r) {
      ++served;
      site->Serve(w, r);
    });
  }();
  return *handler;
}

// Page rendering writes a diagnostic line to stdout; it goes to /dev/null while a stream runs,
// and stdout comes back afterwards for whoever drives this target (the replay test prints).
class QuietStdout {
 public:
  QuietStdout() {
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Run {
  std::string out;
  bool closed = false;
  std::uint64_t served = 0;  // requests that reached the pipeline
};

// Drives a Conn the way the event loop does: write everything queued before reading again, go
// on with stalled input once the queue is empty, trim when the peer has nothing more to send.
Run Drive(std::string_view stream, const std::vector<std::uint8_t>& lengths, bool eofAtEnd) {
  static const http::Limits limits;
  http::Conn conn(Pipeline(), limits);
  Run run;
  const std::uint64_t servedBefore = served;
  std::size_t turn = 0;
  auto next = [&](std::size_t room) -> std::size_t {
    if (lengths.empty()) return room;
    std::size_t n = lengths[turn++ % lengths.size()];
    return n == 0 ? room : std::min(n, room);
  };
  auto drain = [&] {
    for (;;) {
      while (conn.HasOutput()) {
        // As the loop sends: the gathered output, of which a write takes some or all.
        iovec iov[64];
        std::size_t count = conn.Output(iov, 1 + turn % 64);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += iov[i].iov_len;
        std::size_t take = next(total);
        if (take == 0) take = total;
        std::size_t left = take;
        for (std::size_t i = 0; i < count && left > 0; ++i) {
          std::size_t n = std::min(left, iov[i].iov_len);
          run.out.append(static_cast<const char*>(iov[i].iov_base), n);
          left -= n;
        }
        conn.Consumed(take);
      }
      if (!conn.HasPendingInput()) break;
      conn.Resume();
      if (!conn.HasOutput()) break;
    }
  };

  std::size_t pos = 0;
  while (pos < stream.size() && !conn.CloseAfterOutput()) {
    std::span<char> space = conn.ReadSpace();
    if (space.empty()) break;
    std::size_t n = std::min(next(space.size()), stream.size() - pos);
    if (n == 0) n = std::min(space.size(), stream.size() - pos);
    std::memcpy(space.data(), stream.data() + pos, n);
    pos += n;
    conn.Received(n);
    drain();
    conn.Trim();
  }
  if (eofAtEnd && !conn.CloseAfterOutput()) {
    conn.ReceivedEof();
    drain();
  }
  run.closed = conn.CloseAfterOutput();
  run.served = served - servedBefore;
  return run;
}

bool ContainsFolded(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return (a | 0x20) == (b | 0x20); });
  return it != hay.end();
}

std::string ReplaceAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Date values and multipart boundaries are the only bytes of an answer that depend on when
// and by which random draw it was made.
std::string Normalise(const std::string& in) {
  constexpr std::string_view kDate = "\r\nDate: ";
  std::string s;
  std::size_t pos = 0;
  for (std::size_t at; (at = in.find(kDate, pos)) != std::string::npos;) {
    std::size_t end = in.find("\r\n", at + kDate.size());
    if (end == std::string::npos) break;
    s.append(in, pos, at + kDate.size() - pos);
    s.append("D");
    pos = end;
  }
  s.append(in, pos, std::string::npos);
  // Only the boundaries a multipart answer declares: "boundary=" elsewhere (in a redirect's
  // Location, from a target that says it) is text like any other, and replacing what follows it
  // everywhere would change earlier answers of one stream and not of the other.
  constexpr std::string_view kBoundary = "\r\nContent-Type: multipart/byteranges; boundary=";
  std::vector<std::string> boundaries;
  for (std::size_t at = 0; (at = s.find(kBoundary, at)) != std::string::npos;) {
    at += kBoundary.size();
    std::size_t end = s.find_first_of("\r\n", at);
    if (end == std::string::npos) break;
    if (end > at) boundaries.push_back(s.substr(at, end - at));
  }
  for (const std::string& b : boundaries) s = ReplaceAll(s, b, "B");
  return s;
}

// Where the server's own refusal of a request begins when it ends the output (the parser's
// 400, 431, 501, 505), or npos.
std::size_t TrailingRejection(const std::string& out) {
  std::size_t last = out.rfind("HTTP/1.1 ");
  if (last == std::string::npos || last + 9 >= out.size() || (out[last + 9] != '4' && out[last + 9] != '5'))
    return std::string::npos;
  if (out.find("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n", last) == std::string::npos)
    return std::string::npos;
  return last;
}

// The same answers; or the same answers up to a refusal at the end, where the two streams may
// have found different faults first, or where the split stream either answered before it found
// the body broken (one request more served, then closed) or has not been given enough of the
// request to judge it yet (nothing more).
bool SameAnswers(const Run& splitRun, const Run& wholeRun) {
  const std::string split = Normalise(splitRun.out), whole = Normalise(wholeRun.out);
  if (split == whole && splitRun.closed == wholeRun.closed && splitRun.served == wholeRun.served) return true;
  std::size_t last = TrailingRejection(whole);
  if (last == std::string::npos || !wholeRun.closed) return false;
  if (split.compare(0, last, whole, 0, last) != 0) return false;
  if (split.size() == last) return splitRun.served == wholeRun.served;
  if (TrailingRejection(split) == last) return splitRun.closed && splitRun.served == wholeRun.served;
  return splitRun.closed && splitRun.served == wholeRun.served + 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Pipeline();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  QuietStdout quiet;
  const std::size_t count = std::min<std::size_t>(data[0] & 0x0f, size - 1);
  const bool eofAtEnd = (data[0] & 0x80) != 0;
  std::vector<std::uint8_t> lengths(data + 1, data + 1 + count);
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  Run split = Drive(stream, lengths, eofAtEnd);
  if (!split.out.empty() && split.out.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "answer does not begin with a status line\n");
    std::abort();
  }
  if (stream.size() < kCompareBelow && !ContainsFolded(stream, "100-continue")) {
    Run whole = Drive(stream, {}, eofAtEnd);
    if (!SameAnswers(split, whole)) {
      std::fprintf(stderr,
                   "split and whole streams differ:\n--- split (closed=%d, served %llu)\n%s\n"
                   "--- whole (closed=%d, served %llu)\n%s\n",
                   split.closed, static_cast<unsigned long long>(split.served), split.out.c_str(), whole.closed,
                   static_cast<unsigned long long>(whole.served), whole.out.c_str());
      std::abort();
    }
  }
  return 0;
}

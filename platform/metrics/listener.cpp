// The metrics listener's socket and thread (see listener.h).
//
//   ParseListenAddress   the setting's text
//   Listener::Open       resolve, bind, listen, start the thread with every signal blocked
//   Listener::Run        one poll over the socket, the stop descriptor and the scrapers

#include "platform/metrics/listener.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/metrics/answer.h"

namespace platform::metrics {

namespace {

// The stack of the listener's thread: a scrape's text is built on the heap.
constexpr std::size_t kStackBytes = 256 << 10;
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

// One scraper's connection: its head as it comes in, then its answer as it goes out.
struct Scraper {
  int fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answered = false;  // out holds the whole answer; reading goes on only to drop input
};

// Sends what it can; false once the connection is done with (written whole, or failed).
bool SendSome(Scraper& s) {
  while (s.sent < s.out.size()) {
    const ssize_t n = ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Written: the peer reads the answer before it sees the end, and what it still sends is dropped
  // until it closes too.
  ::shutdown(s.fd, SHUT_WR);
  return true;
}

// Reads what there is; false once the connection is done with (the peer closed, or failed).
bool ReadSome(Scraper& s, const Source& source) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // The peer's end: done, unless it still has an answer to take.
    if (n == 0) return s.answered && s.sent < s.out.size();
    if (s.answered) continue;
    s.in.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = HeadEnd(s.in);
    if (end == 0 && s.in.size() <= kMaxScrapeHead) continue;
    s.out =
        end == 0 || end > kMaxScrapeHead ? AnswerTooLarge() : AnswerTo(std::string_view(s.in).substr(0, end), source);
    s.answered = true;
    s.in.clear();
    if (!SendSome(s)) return false;
  }
}

}  // namespace

bool ParseListenAddress(std::string_view text, ListenAddress* out) {
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return false;  // an IPv6 host goes in brackets
    if (host.empty()) return false;
  }
  unsigned n = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Digits only: from_chars takes no sign for an unsigned, nor blanks.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return false;
  out->host = std::string(host);
  out->port = static_cast<std::uint16_t>(n);
  return true;
}

Error Listener::Open(const ListenAddress& address, Source source, std::unique_ptr<Listener>* out) {
  std::string named = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  named.append(":").append(std::to_string(address.port));
  auto fail = [&](std::string_view why) { return Error::New("cannot listen on " + named + ": " + std::string(why)); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (int e = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); e != 0) return fail(::gai_strerror(e));
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Error failed;
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0)
    failed = fail(std::strerror(errno));
  ::freeaddrinfo(found);
  const int stopFd = failed ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!failed && stopFd < 0) failed = fail(std::strerror(errno));
  if (failed) {
    if (fd >= 0) ::close(fd);
    return failed;
  }

  std::unique_ptr<Listener> l(new Listener(fd, stopFd, std::move(source)));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  // The stop signals are taken by the server's signalfd: no signal may end up on this thread.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  const int e = pthread_create(
      &l->thread_, &attr,
      [](void* self) -> void* {
        static_cast<Listener*>(self)->Run();
        return nullptr;
      },
      l.get());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    l->thread_ = {};
    return fail(std::string("cannot create a thread: ") + std::strerror(e));
  }
  *out = std::move(l);
  return {};
}

Listener::Listener(int fd, int stopFd, Source source) : fd_(fd), stopFd_(stopFd), source_(std::move(source)) {}

Listener::~Listener() {
  if (thread_ != pthread_t{}) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    pthread_join(thread_, nullptr);
  }
  ::close(stopFd_);
  ::close(fd_);
}

void Listener::Run() {
  std::vector<Scraper> scrapers;
  std::vector<pollfd> polled;
  // After a failure to accept (out of descriptors, say), the socket is left alone for a while
  // rather than polled again at once: it stays readable, and the thread would spin.
  Clock::time_point acceptAfter{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Past its time, a scraper is closed, answered or not.
    std::erase_if(scrapers, [&](const Scraper& s) {
      if (s.deadline > now) return false;
      ::close(s.fd);
      return true;
    });
    polled.clear();
    polled.push_back({stopFd_, POLLIN, 0});
    // At the most scrapers, new connections wait in the listen queue.
    const bool accepting = scrapers.size() < kMaxScrapers && now >= acceptAfter;
    polled.push_back({accepting ? fd_ : -1, POLLIN, 0});
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptAfter;
    for (const Scraper& s : scrapers) {
      const bool writing = s.answered && s.sent < s.out.size();
      polled.push_back({s.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, s.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout =
          static_cast<int>(std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0));
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || polled[0].revents) break;
    for (std::size_t i = scrapers.size(); i-- > 0;) {
      Scraper& s = scrapers[i];
      const short ev = polled[i + 2].revents;
      if (!ev) continue;
      const bool writing = s.answered && s.sent < s.out.size();
      if (writing ? SendSome(s) : ReadSome(s, source_)) continue;
      ::close(s.fd);
      scrapers.erase(scrapers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (polled[1].revents) {
      while (scrapers.size() < kMaxScrapers) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (c < 0 && errno != EAGAIN && errno != EWOULDBLOCK) acceptAfter = Clock::now() + kAcceptPause;
        if (c < 0) break;
        scrapers.push_back({c, Clock::now() + kScrapeTime, {}, {}, 0, false});
      }
    }
  }
  for (const Scraper& s : scrapers) ::close(s.fd);
}

}  // namespace platform::metrics

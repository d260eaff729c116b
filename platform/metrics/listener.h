#pragma once
// The second listener: a small thread of its own that answers "GET /metrics" with whatever its
// source gives, and every other request with a 404 or a 405. It never touches the event loops,
// so a scrape cannot hold up a request of the site, nor a slow scraper a loop.
//
//   ListenAddress        a host (a numeric address or a name) and a port
//   ParseListenAddress   "PORT" (loopback only) or "HOST:PORT", an IPv6 host in brackets
//   Listener             the socket and its thread; destroying it stops both
//
// Every answer closes its connection. A few scrapers are served at once; each has kScrapeTime
// from its connection to its answer being written, and the one past that is closed.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::metrics {

inline constexpr std::chrono::seconds kScrapeTime{10};
// Connections held at once; one more waits in the listen queue until one ends.
inline constexpr std::size_t kMaxScrapers = 8;
// The longest request head taken; a longer one is answered 431.
inline constexpr std::size_t kMaxScrapeHead = 8 * 1024;

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "9100" is 127.0.0.1:9100; "HOST:PORT" takes the host as given, "[::1]:9100" an IPv6 one. The
// port is decimal, 1 to 65535; a host cannot be empty. False for any other text.
bool ParseListenAddress(std::string_view text, ListenAddress* out);

// What a scrape answers with: the body, made on the listener's thread.
using Source = std::function<std::string()>;

class Listener {
 public:
  // Binds address and starts the thread; the error names the address ("cannot listen on
  // 127.0.0.1:9100: Address already in use").
  static Error Open(const ListenAddress& address, Source source, std::unique_ptr<Listener>* out);
  // Stops the thread and closes every socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(int fd, int stopFd, Source source);
  void Run();

  const int fd_;
  const int stopFd_;
  const Source source_;
  pthread_t thread_{};
};

}  // namespace platform::metrics

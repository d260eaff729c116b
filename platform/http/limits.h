#pragma once
// Every limit the server holds a connection to, in one place. The platform's own limits have
// their values here; the time limits are the site's to set.

#include <chrono>
#include <cstddef>

namespace platform::http {

// The stack of each event-loop thread. The deepest path, a page rendered inside its layout,
// touches under 32 KiB of it, thread-local storage included; the rest is headroom. A thread's
// stack is reserved whole when the thread is made: at the usual 8 MiB, a loop per core takes
// more address space than a small limit allows. Sanitizers' frames are several times larger.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_SANITIZED_FRAMES 1
#endif
#endif
#ifdef QM_SANITIZED_FRAMES
inline constexpr std::size_t kLoopStackBytes = 1 << 20;
#else
inline constexpr std::size_t kLoopStackBytes = 256 << 10;
#endif

// A connection's standard read buffer, from a pool while a request is partly read.
inline constexpr std::size_t kReadBufferSize = 16 * 1024;
// A header buffer grows past Limits::maxHeaderBytes by this much, for the bytes that follow the
// header in the same read.
inline constexpr std::size_t kHeaderBufferSlack = kReadBufferSize;
// Empty lines skipped before a request line (a line end after a body, as old clients sent after
// every POST, or before a first request); one more is a malformed request.
inline constexpr int kMaxEmptyLines = 4;

// How long a closing connection keeps reading (and dropping) what the peer still sends, so that
// the peer sees the last answer rather than a reset; also the moment a new connection gets for
// its first request when the server stops.
inline constexpr std::chrono::milliseconds kLinger{500};

struct Limits {
  // Reading one request (line, headers, body) must end within this, from its first byte; a
  // connection's first request, from the connection's start. Zero, as for the other two time
  // limits: no limit.
  std::chrono::nanoseconds readTimeout{0};
  // Writing an answer must end within this, counted from the reading of the request's header
  // over every wait for the client. Pipelined requests taken up together share one limit; those
  // held back while earlier answers wait to be written get their own when taken up.
  std::chrono::nanoseconds writeTimeout{0};
  // A kept-alive connection waiting this long for its next request is closed.
  std::chrono::nanoseconds idleTimeout{0};
  // A request's head, from its first byte to the blank line after the fields.
  std::size_t maxHeaderBytes = 1 << 20;
  // A request body still unread when the answer is ready and longer than this closes the
  // connection instead of being read to its end.
  std::size_t maxDiscardBytes = 256 << 10;
  // Stop taking pipelined requests while this much output waits to be written.
  std::size_t maxQueuedOutput = 256 << 10;
  // Bytes that request headers larger than a connection's read buffer may hold at once, over
  // all of a server's connections; 0: the default for the process's memory limit (see
  // header_budget.h).
  std::size_t headerBudgetBytes = 0;
};

}  // namespace platform::http

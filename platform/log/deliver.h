#pragma once
// Getting batches of whole lines onto the two streams, whatever has become of them: a pipe
// whose reader went away, a full disk, a closed descriptor, a reader that stopped reading.
//
// A write that fails drops its batch and is not tried again: the next batch is the next try.
// A reader that takes nothing for kStallWait is taken to have stalled; from then on nothing
// waits for it, and batches that find no room are dropped, until it takes a whole batch with
// room to spare again. A write that stops inside a line owes the rest of that line, which goes
// out before anything else on that stream, so every line that arrives arrives whole. Dropped
// lines are counted, and the count goes out on standard error in one Error line once the
// stream takes lines again:
//   2026/12/21 14:03:07 ERROR log lines lost count=1234 stream=stderr

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/log/output.h"

namespace platform::log {

inline constexpr std::chrono::milliseconds kStallWait{1000};

// For a test whose own reader a loaded machine may keep from the CPU for longer than kStallWait:
// from now on a write waits up to wait without progress before the reader counts as stalled.
void SetStallWaitForTesting(std::chrono::milliseconds wait);

// Writes the batch a then b (each empty or whole lines) to stream s. The caller holds the lock
// that every write to either stream is made under.
void Deliver(Stream s, std::string_view a, std::string_view b);

// Under the same lock: stream s goes to fd from now on (standard error is 2, standard output
// 1, until changed).
void SetDeliveryFd(Stream s, int fd);

// Lines of stream s dropped since the process started, told or not; from any thread.
std::uint64_t LinesLost(Stream s);

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed. Called first thing in main:
// otherwise the first descriptors the process opens (its epoll instances, its sockets, a
// client's connection) would take those numbers, and the log would be written into them.
void OpenClosedStreams();

}  // namespace platform::log

#pragma once
// The process's two text streams: the log on standard error and the page diagnostics on
// standard output. Lines are written whole and never interleave with other lines.
//
// A thread that runs an event loop collects its lines and writes them once per turn of the loop,
// one write(2) per stream, before the loop waits, or sooner when they pass kLoopBatchBound. Any
// other thread writes each line straight away. Lines of one thread keep their order.

#include <cstddef>
#include <functional>
#include <string_view>

namespace platform::log {

enum class Stream { Stderr, Stdout };
// The stream's place in what is kept per stream: standard error's first.
constexpr int Index(Stream s) { return s == Stream::Stderr ? 0 : 1; }

inline constexpr std::size_t kLoopBatchBound = 64 * 1024;

// Writes text, one or more whole lines each ending in a line feed. A line that cannot be written
// is dropped and counted (deliver.h); nothing waits long for a stream that takes nothing.
void WriteLines(Stream stream, std::string_view text);

// From now until it ends, the calling thread collects its lines; what it holds when it ends is
// written then.
void BeginLoopBuffering();
// Writes what the calling thread has collected. An event loop calls it before it waits.
void FlushLoop();
// Writes what every thread has collected. Runs by itself when the process exits.
void FlushAll();

// Where standard error's lines go: file descriptor 2 unless changed. Tests may capture them
// instead, each line as it is written, on whatever thread; an empty function goes back to the
// descriptor.
void SetOutputFd(int fd);
void SetOutputForTesting(std::function<void(std::string_view line)> sink);

}  // namespace platform::log

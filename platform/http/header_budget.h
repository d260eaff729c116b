#pragma once
// A process-wide budget for the memory that unfinished request headers hold beyond a
// connection's standard read buffer. One client sending a header of nearly the header limit is
// served; a thousand of them at once would hold a gigabyte. A connection whose header needs more
// than the budget has left is refused as if its header were over the limit.
//
// Headers that fit the standard read buffer never draw on the budget, so ordinary requests are
// never refused for it however much the large ones hold. A part of the budget, the headroom, is
// kept for headers of moderate size (large cookies, say): growing a buffer past that size must
// leave the headroom free.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

class HeaderBudget {
 public:
  static constexpr std::size_t kDefaultLimit = 64 << 20;
  // Buffers up to this size may use the headroom.
  static constexpr std::size_t kModerateBuffer = 64 << 10;

  explicit HeaderBudget(std::size_t limit) : limit_(limit), headroom_(limit / 8) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes n bytes for a buffer that holds bufferSize bytes once they are taken; false (taking
  // nothing) when that would pass the budget.
  bool TryTake(std::size_t n, std::size_t bufferSize);
  // Gives n bytes back. True when this empties the budget after a burst that held at least a
  // quarter of it: the moment to hand freed memory back to the system.
  bool Give(std::size_t n);

  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  const std::size_t headroom_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> burst_{false};
};

// Memory for header buffers past the standard read buffer: mapped from the system and grown in
// place where it can be, so that it goes back to the system as soon as it is freed instead of
// staying in the allocator's heap after a burst of large headers. nullptr when the system
// refuses.
char* MapHeaderBuffer(std::size_t size);
char* GrowHeaderBuffer(char* buffer, std::size_t size, std::size_t newSize);
void UnmapHeaderBuffer(char* buffer, std::size_t size);

// The budget for a process whose memory is limited to memoryLimit bytes (none: unlimited): a
// quarter of the limit, and never more than the default.
std::size_t DefaultHeaderBudget(std::optional<std::uint64_t> memoryLimit);

// The lowest memory limit over this process's control groups (v2 memory.max or v1
// memory.limit_in_bytes, each group and its ancestors) and its RLIMIT_AS and RLIMIT_DATA.
std::optional<std::uint64_t> ProcessMemoryLimit();

// The control-group part of that, from the text of /proc/self/cgroup and a way to read a file
// (nullopt when it cannot be read).
std::optional<std::uint64_t> CgroupMemoryLimit(
    std::string_view procSelfCgroup, const std::function<std::optional<std::string>(const std::string&)>& read);

}  // namespace platform::http

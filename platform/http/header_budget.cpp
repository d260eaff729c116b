// The header budget and the memory it is sized from (see header_budget.h).
//
//   TryTake, Give                         the budget, with headroom for moderate buffers
//   Map/Grow/UnmapHeaderBuffer            large header buffers straight from the system
//   DefaultHeaderBudget                   a quarter of the memory limit, never over the default
//   CgroupMemoryLimit, ProcessMemoryLimit the limit from the control groups and the rlimits

#include "platform/http/header_budget.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace platform::http {

bool HeaderBudget::TryTake(std::size_t n, std::size_t bufferSize) {
  const std::size_t cap = bufferSize <= kModerateBuffer ? limit_ : limit_ - headroom_;
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > cap || held > cap - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  if (held + n >= limit_ / 4) burst_.store(true, std::memory_order_relaxed);
  return true;
}

bool HeaderBudget::Give(std::size_t n) {
  const std::size_t before = held_.fetch_sub(n, std::memory_order_relaxed);
  return before == n && burst_.exchange(false, std::memory_order_relaxed);
}

char* MapHeaderBuffer(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

char* GrowHeaderBuffer(char* buffer, std::size_t size, std::size_t newSize) {
  void* p = ::mremap(buffer, size, newSize, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void UnmapHeaderBuffer(char* buffer, std::size_t size) { ::munmap(buffer, size); }

std::size_t DefaultHeaderBudget(std::optional<std::uint64_t> memoryLimit) {
  if (!memoryLimit) return HeaderBudget::kDefaultLimit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*memoryLimit / 4, HeaderBudget::kDefaultLimit));
}

namespace {

// Limits this large stand for "no limit" (cgroup v1 writes the largest page-aligned value).
constexpr std::uint64_t kNoLimitFrom = std::uint64_t{1} << 62;

std::optional<std::uint64_t> ParseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v >= kNoLimitFrom) return std::nullopt;
  return v;
}

void Lower(std::optional<std::uint64_t>& limit, std::optional<std::uint64_t> other) {
  if (other && (!limit || *other < *limit)) limit = other;
}

bool NamesMemory(std::string_view controllers) {
  while (!controllers.empty()) {
    std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(
    std::string_view procSelfCgroup, const std::function<std::optional<std::string>(const std::string&)>& read) {
  std::optional<std::uint64_t> limit;
  std::istringstream lines{std::string(procSelfCgroup)};
  // "hierarchy-ID:controllers:path": v2 has the ID 0 and no controllers; v1 names "memory".
  for (std::string line; std::getline(lines, line);) {
    std::size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string path = line.substr(c2 + 1);
    std::string root, file;
    if (line.compare(0, c2 + 1, "0::") == 0) {
      root = "/sys/fs/cgroup";
      file = "/memory.max";
    } else if (NamesMemory(std::string_view(line).substr(c1 + 1, c2 - c1 - 1))) {
      root = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    // The group and each of its ancestors: a parent's limit holds for its children too.
    for (;;) {
      if (std::optional<std::string> text = read(root + (path == "/" ? "" : path) + file))
        Lower(limit, ParseLimit(*text));
      if (path.empty() || path == "/") break;
      std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

std::optional<std::uint64_t> ProcessMemoryLimit() {
  auto read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::optional<std::uint64_t> limit;
  if (std::optional<std::string> groups = read("/proc/self/cgroup")) limit = CgroupMemoryLimit(*groups, read);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit rl{};
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) Lower(limit, rl.rlim_cur);
  }
  return limit;
}

}  // namespace platform::http

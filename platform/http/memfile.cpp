#include "platform/http/memfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace platform::http {
namespace {

// Entries are written once, before the count that publishes them, and never changed: readers on
// every loop thread scan them without a lock. A site has a handful of large files.
constexpr std::size_t kMaxFiles = 64;

struct Entry {
  const char* data;
  std::size_t size;
  int fd;
};

Entry entries[kMaxFiles];
std::atomic<std::size_t> published{0};
std::mutex adding;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool ServeFromMemoryFile(std::string_view bytes) {
  if (bytes.empty()) return false;
  std::lock_guard lock(adding);
  std::size_t n = published.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (entries[i].data == bytes.data() && entries[i].size == bytes.size()) return true;
  if (n == kMaxFiles) return false;
  int fd = ::memfd_create("quillmoor-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  if (!WriteAll(fd, bytes)) {
    ::close(fd);
    return false;
  }
  // Nobody may change what is sent as the compiled-in bytes.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  entries[n] = Entry{bytes.data(), bytes.size(), fd};
  published.store(n + 1, std::memory_order_release);
  return true;
}

MemoryFile FindMemoryFile(std::string_view part) {
  std::size_t n = published.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    auto begin = reinterpret_cast<std::uintptr_t>(e.data), at = reinterpret_cast<std::uintptr_t>(part.data());
    if (at >= begin && at - begin <= e.size && part.size() <= e.size - (at - begin))
      return MemoryFile{e.fd, static_cast<std::int64_t>(at - begin)};
  }
  return {};
}

}  // namespace platform::http

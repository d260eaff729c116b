// Static bodies for sendfile(2) (see memfile.h).
//
//   ExecutableFile, OffsetInExecutable   where compiled-in bytes lie in the executable's own file
//   ServeFromMemoryFile                  an in-memory file where they do not
//   FindMemoryFile                       the file and offset of a static body, or none

#include "platform/http/memfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::http {
namespace {

// Entries are written once, before the count that publishes them, and never changed: readers on
// every loop thread scan them without a lock. A site has a handful of large files.
constexpr std::size_t kMaxFiles = 64;

struct Entry {
  const char* data;
  std::size_t size;
  int fd;
  std::int64_t base;  // where data begins in fd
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

// The executable's own file, opened once: -1 when it cannot be opened.
int ExecutableFile() {
  static const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  return fd;
}

// Where bytes lie in the executable's file, when they lie in a read-only mapping of it with the
// same contents there (checked, so a mapping of some other file only costs the check).
std::optional<std::int64_t> OffsetInExecutable(std::string_view bytes) {
  const int fd = ExecutableFile();
  if (fd < 0) return std::nullopt;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return std::nullopt;
  std::optional<std::int64_t> offset;
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long low, high, fileOffset;
    char perms[8];
    if (std::sscanf(line, "%lx-%lx %7s %lx", &low, &high, perms, &fileOffset) != 4) continue;
    if (at < low || at + bytes.size() > high || perms[1] == 'w') continue;
    offset = static_cast<std::int64_t>(at - low + fileOffset);
    break;
  }
  std::fclose(maps);
  if (!offset) return std::nullopt;
  std::vector<char> there(bytes.size());
  if (::pread(fd, there.data(), there.size(), *offset) != static_cast<ssize_t>(there.size()) ||
      std::memcmp(there.data(), bytes.data(), bytes.size()) != 0)
    return std::nullopt;
  return offset;
}

}  // namespace

bool ServeFromMemoryFile(std::string_view bytes) {
  if (bytes.empty()) return false;
  std::lock_guard lock(adding);
  std::size_t n = published.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i)
    if (entries[i].data == bytes.data() && entries[i].size == bytes.size()) return true;
  if (n == kMaxFiles) return false;
  // Compiled-in bytes lie in the executable's file as well. sendfile takes a regular file's pages
  // in batches, where an in-memory file looks each page up on its own: a tenth of the CPU of a
  // 51 KB answer. The system refuses writes to a running executable, so those bytes stay as they
  // are, like a sealed in-memory file's.
  if (auto offset = OffsetInExecutable(bytes)) {
    entries[n] = Entry{bytes.data(), bytes.size(), ExecutableFile(), *offset};
    published.store(n + 1, std::memory_order_release);
    return true;
  }
  int fd = ::memfd_create("quillmoor-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  if (!WriteAll(fd, bytes)) {
    ::close(fd);
    return false;
  }
  // Nobody may change what is sent as the compiled-in bytes.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  entries[n] = Entry{bytes.data(), bytes.size(), fd, 0};
  published.store(n + 1, std::memory_order_release);
  return true;
}

MemoryFile FindMemoryFile(std::string_view part) {
  std::size_t n = published.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    auto begin = reinterpret_cast<std::uintptr_t>(e.data), at = reinterpret_cast<std::uintptr_t>(part.data());
    if (at >= begin && at - begin <= e.size && part.size() <= e.size - (at - begin))
      return MemoryFile{e.fd, e.base + static_cast<std::int64_t>(at - begin)};
  }
  return {};
}

}  // namespace platform::http

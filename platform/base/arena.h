#pragma once
// A bump allocator for everything one request needs: its headers, URL record, context entries and
// response headers. Reset between requests; its first block is reused, so a warm server allocates
// nothing per request unless a request outgrows that block.
//
// Objects made here are never destroyed: keep only trivially destructible values in it, or
// containers whose memory also comes from this arena (std::pmr types with resource()).

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <string_view>
#include <utility>

namespace platform {

class Arena {
 public:
  static constexpr std::size_t kFirstBlock = 16 * 1024;

  Arena() : first_(new std::byte[kFirstBlock]), res_(first_.get(), kFirstBlock) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::pmr::memory_resource* resource() { return &res_; }
  void Reset() { res_.release(); }

  void* Allocate(std::size_t n, std::size_t align = alignof(std::max_align_t)) { return res_.allocate(n, align); }
  // A copy of s that lives until Reset.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(res_.allocate(s.size(), 1));
    std::char_traits<char>::copy(p, s.data(), s.size());
    return {p, s.size()};
  }
  template <class T, class... Args>
  T* New(Args&&... args) {
    return ::new (res_.allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

 private:
  std::unique_ptr<std::byte[]> first_;
  std::pmr::monotonic_buffer_resource res_;
};

}  // namespace platform

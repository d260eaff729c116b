#pragma once
// The unwritten output of a connection, in order: one byte area for everything copied (headers,
// framing, dynamic bodies) and references to bytes that live for the process (static files).
//
// A static body of any size goes out by reference in the same gather write as its head, and is
// continued from where the socket stopped taking it: nothing is copied per connection, so a slow
// reader of a large picture holds its socket buffer and a few segments. Chosen by answers per
// second with the server's four cores full on a quiet machine (bench/README.md, "Large bodies"),
// against the same build sending bodies from 24 KiB on by sendfile(2) from the executable's
// file, in alternating rounds: by reference was 1.35 times as fast for the 51 KB script, 1.33 for
// the 32 KB font, 1.13 at 64 KB, 1.02 at 256 KB and 1 MB, 1.12 at 4 MB. The bare loop's
// sendfile and MSG_ZEROCOPY were below its send at every size, and so was splice, but at 1 MB.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::http {

// A static part shorter than this is copied into the output's own bytes: one iovec beats two.
inline constexpr std::size_t kCopyStaticBelow = 512;

class OutputQueue {
 public:
  // Copies s.
  void Append(std::string_view s) {
    if (s.size() <= cap_ - size_ && TailOpen()) {
      // The common case, inline: room enough, and the bytes extend the last segment.
      if (!s.empty()) std::memcpy(bytes_.get() + size_, s.data(), s.size());
      Extend(s.size());
      return;
    }
    AppendSlow(s);
  }
  // Queues s, which lives for the process, by reference (short ones are copied all the same).
  void AppendStatic(std::string_view s);
  // Room for up to n bytes at the end of the output, to be written in place and then queued
  // with Queued; nothing else may be appended in between.
  char* Room(std::size_t n) { return cap_ - size_ >= n ? bytes_.get() + size_ : Grow(n); }
  // The first n bytes of the last Room were written.
  void Queued(std::size_t n) {
    if (TailOpen()) Extend(n);
    else if (n != 0) StartSegment(n);
  }
  void Clear();

  // Unwritten bytes.
  std::size_t pending() const { return pending_; }
  // Bytes the copy area holds on to, written or not.
  std::size_t capacity() const { return cap_; }

  // Fills iov with the unwritten output; gives the count used.
  std::size_t Output(iovec* iov, std::size_t max) const;
  // n bytes of the output were written.
  void Consumed(std::size_t n);

  // A point to go back to, dropping everything queued after it.
  struct Mark {
    std::size_t bytes, segs, pending;
  };
  Mark GetMark() const { return {size_, segs_.size(), pending_}; }
  void Rewind(const Mark& m);

 private:
  struct Seg {
    const char* ptr;  // nullptr: bytes_[off, off+len)
    std::size_t off;
    std::size_t len;
  };
  // Whether the last segment is copied bytes that end where the copy area's bytes do, so bytes
  // copied next extend it.
  bool TailOpen() const { return !segs_.empty() && !segs_.back().ptr && segs_.back().off + segs_.back().len == size_; }
  void Extend(std::size_t n) {
    segs_.back().len += n;
    size_ += n;
    pending_ += n;
  }
  void StartSegment(std::size_t n);
  char* Grow(std::size_t n);
  void AppendSlow(std::string_view s);

  // The copy area; its bytes past size_ hold nothing, so growing it need not clear them.
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::vector<Seg> segs_;
  std::size_t seg_ = 0;      // first unwritten segment
  std::size_t segOff_ = 0;   // bytes of it already written
  std::size_t pending_ = 0;  // unwritten bytes
};

}  // namespace platform::http

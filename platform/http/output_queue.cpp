// A connection's unwritten output (see output_queue.h).
//
//   Grow, StartSegment,    copied bytes, merged into the segment before them where they follow it;
//   AppendSlow             output_queue.h has the common case of Room, Queued and Append inline
//   AppendStatic           static bodies by reference
//   Rewind                 back to a mark, cutting the copied segment it falls in
//   Output, Consumed       the unwritten segments as iovecs, and what a write took of them

#include "platform/http/output_queue.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

namespace {

// The copy area's first size: a page's header and body fit.
constexpr std::size_t kMinCapacity = 4096;

}  // namespace

char* OutputQueue::Grow(std::size_t n) {
  std::size_t cap = std::max({cap_ * 2, size_ + n, kMinCapacity});
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
  bytes_ = std::move(grown);
  cap_ = cap;
  return bytes_.get() + size_;
}

void OutputQueue::StartSegment(std::size_t n) {
  segs_.push_back({nullptr, size_, n});
  size_ += n;
  pending_ += n;
}

void OutputQueue::AppendSlow(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(Room(s.size()), s.data(), s.size());
  Queued(s.size());
}

void OutputQueue::AppendStatic(std::string_view s) {
  if (s.size() < kCopyStaticBelow) return Append(s);
  segs_.push_back({s.data(), 0, s.size()});
  pending_ += s.size();
}

void OutputQueue::Clear() {
  size_ = 0;
  segs_.clear();
  seg_ = segOff_ = pending_ = 0;
}

void OutputQueue::Rewind(const Mark& m) {
  size_ = m.bytes;
  segs_.resize(m.segs);
  pending_ = m.pending;
  if (!segs_.empty() && !segs_.back().ptr && segs_.back().off + segs_.back().len > size_)
    segs_.back().len = size_ - segs_.back().off;
}

std::size_t OutputQueue::Output(iovec* iov, std::size_t max) const {
  // Most answers are one copied segment, written whole.
  if (segs_.size() == 1 && seg_ == 0 && !segs_[0].ptr && max > 0) {
    iov[0].iov_base = bytes_.get() + segs_[0].off + segOff_;
    iov[0].iov_len = segs_[0].len - segOff_;
    return 1;
  }
  std::size_t n = 0;
  for (std::size_t i = seg_; i < segs_.size() && n < max; ++i) {
    const Seg& s = segs_[i];
    std::size_t skip = i == seg_ ? segOff_ : 0;
    const char* base = s.ptr ? s.ptr : bytes_.get() + s.off;
    iov[n].iov_base = const_cast<char*>(base + skip);
    iov[n].iov_len = s.len - skip;
    ++n;
  }
  return n;
}

void OutputQueue::Consumed(std::size_t n) {
  // Most writes take all of it.
  if (n >= pending_) return Clear();
  pending_ -= n;
  while (n > 0 && seg_ < segs_.size()) {
    std::size_t left = segs_[seg_].len - segOff_;
    if (n < left) {
      segOff_ += n;
      return;
    }
    n -= left;
    ++seg_;
    segOff_ = 0;
  }
  if (seg_ >= segs_.size()) Clear();
}

}  // namespace platform::http

#include "platform/http/output_queue.h"

#include <algorithm>

#include "platform/http/memfile.h"

namespace platform::http {

namespace {

// Static bodies shorter than this are copied into the output: one iovec beats two.
constexpr std::size_t kCopyStaticBelow = 512;

}  // namespace

void OutputQueue::Append(std::string_view s) {
  if (s.empty()) return;
  if (!segs_.empty() && !segs_.back().ptr && segs_.back().off + segs_.back().len == bytes_.size()) {
    segs_.back().len += s.size();
  } else {
    segs_.push_back({nullptr, bytes_.size(), s.size()});
  }
  bytes_.append(s);
  pending_ += s.size();
}

void OutputQueue::AppendStatic(std::string_view s) {
  if (s.size() < kCopyStaticBelow) return Append(s);
  MemoryFile file;
  if (s.size() >= kSendfileMin) file = FindMemoryFile(s);
  segs_.push_back({s.data(), 0, s.size(), file.fd, file.offset});
  pending_ += s.size();
}

void OutputQueue::Clear() {
  bytes_.clear();
  segs_.clear();
  seg_ = segOff_ = pending_ = 0;
}

void OutputQueue::Rewind(const Mark& m) {
  bytes_.resize(m.bytes);
  segs_.resize(m.segs);
  pending_ = m.pending;
  if (!segs_.empty() && !segs_.back().ptr && segs_.back().off + segs_.back().len > bytes_.size())
    segs_.back().len = bytes_.size() - segs_.back().off;
}

std::size_t OutputQueue::Output(iovec* iov, std::size_t max, FileOutput* file) const {
  std::size_t n = 0;
  for (std::size_t i = seg_; i < segs_.size() && n < max; ++i) {
    const Seg& s = segs_[i];
    std::size_t skip = i == seg_ ? segOff_ : 0;
    if (file && s.fd >= 0) {
      file->fd = s.fd;
      file->offset = s.fileOff + static_cast<std::int64_t>(skip);
      file->len = s.len - skip;
      return n;
    }
    const char* base = s.ptr ? s.ptr : bytes_.data() + s.off;
    iov[n].iov_base = const_cast<char*>(base + skip);
    iov[n].iov_len = s.len - skip;
    ++n;
  }
  return n;
}

void OutputQueue::Consumed(std::size_t n) {
  pending_ -= std::min(n, pending_);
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

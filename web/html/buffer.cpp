/*
 * Gathers small writes into one area and passes them to the underlying writer in larger pieces.
 * Buffers come from one pool for the whole process: acquiring points one at its writer, releasing
 * sends what is left and empties it again. A failed write is kept in err_, and later calls return
 * it without reaching the writer.
 */
#include "web/html/buffer.h"

#include <cstring>

#include "platform/pool/pool.h"

namespace html {
namespace {

platform::Pool<OutputBuffer>& buffers() {
  static platform::Pool<OutputBuffer> pool;
  return pool;
}

}  // namespace

void OutputBuffer::Reset(platform::http::Writer* w) {
  dest_ = w;
  at_ = area_.get();
  end_ = area_ ? at_ + kSize : at_;
  err_ = {};
}

void OutputBuffer::fail(platform::Error e) {
  err_ = std::move(e);
  // Leaves Put no room, so its next non-empty piece goes to Write, which returns err_.
  end_ = at_;
}

platform::Error OutputBuffer::pass(std::string_view bytes) {
  if (platform::Error e = dest_->Write(bytes)) fail(std::move(e));
  return err_;
}

platform::Error OutputBuffer::WriteHeld() {
  if (err_ || at_ == area_.get()) return err_;
  std::size_t n = held();
  at_ = area_.get();
  return pass({at_, n});
}

platform::Error OutputBuffer::WriteHeldAndFlush() {
  if (err_) return err_;
  std::size_t n = held();
  at_ = area_.get();
  if (n == 0) {
    dest_->Flush();
    return {};
  }
  if (platform::Error e = dest_->WriteAndFlush({at_, n})) fail(std::move(e));
  return err_;
}

platform::Error OutputBuffer::Write(std::string_view bytes) {
  if (err_) return err_;
  // With 100 bytes held, a write of 5000 copies 3996, passes on 4096 and leaves 1004 for the copy
  // below.
  while (bytes.size() > kSize - held()) {
    if (held() == 0) return pass(bytes);
    // Fill up before passing on, so that the underlying writer gets whole areas.
    std::size_t n = kSize - held();
    std::memcpy(at_, bytes.data(), n);
    at_ += n;
    bytes.remove_prefix(n);
    if (platform::Error e = WriteHeld()) return e;
  }
  if (bytes.empty()) return {};
  if (!area_) {
    area_ = std::make_unique_for_overwrite<char[]>(kSize);
    at_ = area_.get();
    end_ = at_ + kSize;
  }
  std::memcpy(at_, bytes.data(), bytes.size());
  at_ += bytes.size();
  return {};
}

AcquiredBuffer AcquirePooledOutputBuffer(platform::http::Writer& w) {
  OutputBuffer* b = buffers().Get();
  b->Reset(&w);
  return {b, false};
}

platform::Error ReleaseOutputBuffer(OutputBuffer* b) {
  platform::Error err = b->WriteHeldAndFlush();
  b->Reset(nullptr);
  buffers().Put(b);
  return err;
}

}  // namespace html

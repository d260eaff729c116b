#include "web/html/buffer.h"

#include <cstring>
#include <typeinfo>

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
  count_ = 0;
  err_ = {};
}

platform::Error OutputBuffer::pass(std::string_view bytes) {
  if (platform::Error e = dest_->Write(bytes)) err_ = e;
  return err_;
}

platform::Error OutputBuffer::WriteHeld() {
  if (err_ || count_ == 0) return err_;
  std::size_t n = count_;
  count_ = 0;
  return pass({area_.get(), n});
}

platform::Error OutputBuffer::WriteHeldAndFlush() {
  if (err_) return err_;
  std::size_t n = count_;
  count_ = 0;
  if (n == 0) {
    dest_->Flush();
    return {};
  }
  if (platform::Error e = dest_->WriteAndFlush({area_.get(), n})) err_ = e;
  return err_;
}

platform::Error OutputBuffer::Write(std::string_view bytes) {
  if (err_) return err_;
  while (bytes.size() > kSize - count_) {
    if (count_ == 0) return pass(bytes);
    // Fill up before passing on, so that the underlying writer gets whole areas.
    std::size_t n = kSize - count_;
    std::memcpy(area_.get() + count_, bytes.data(), n);
    count_ = kSize;
    bytes.remove_prefix(n);
    if (platform::Error e = WriteHeld()) return e;
  }
  if (bytes.empty()) return {};
  if (!area_) area_ = std::make_unique_for_overwrite<char[]>(kSize);
  std::memcpy(area_.get() + count_, bytes.data(), bytes.size());
  count_ += bytes.size();
  return {};
}

AcquiredBuffer AcquireOutputBuffer(platform::http::Writer& w) {
  // OutputBuffer is final, so comparing the exact type answers what a dynamic_cast would, for a
  // fraction of its cost: every nested component of every page asks.
  if (typeid(w) == typeid(OutputBuffer)) return {static_cast<OutputBuffer*>(&w), true};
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

#pragma once
// The output buffer that every component of one response writes into, and its pool.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/base/error.h"
#include "platform/http/writer.h"

namespace html {

// A buffered writer in front of another writer (for a page, the HTTP response). It never holds
// more than kSize bytes: a write that does not fit fills the area, passes it on and goes on, and
// a write larger than the area into an empty buffer goes straight through. The first error of
// the underlying writer sticks: every later write returns it and writes nothing.
class OutputBuffer final : public platform::http::Writer {
 public:
  static constexpr std::size_t kSize = 4096;

  platform::Error Write(std::string_view bytes) override;
  // Write for the templates, without the virtual call or an Error to hand back: bytes that fit
  // the area are copied here, inline, and anything else takes Write. False once a write has
  // failed; err() says why.
  bool Put(std::string_view bytes) {
    if (bytes.size() <= static_cast<std::size_t>(end_ - at_)) [[likely]] {
      if (!bytes.empty()) std::memcpy(at_, bytes.data(), bytes.size());
      at_ += bytes.size();
      return true;
    }
    return !Write(bytes);
  }

  // Points the buffer at w and empties it (no bytes held, no error); the area stays allocated.
  void Reset(platform::http::Writer* w);
  // Passes the held bytes on; the sticky error when that or an earlier write failed.
  platform::Error WriteHeld();
  // WriteHeld, then a flush of the underlying writer when every write succeeded, in one call
  // so the held bytes can go on from the area itself.
  platform::Error WriteHeldAndFlush();

  platform::http::Writer* underlying() const { return dest_; }
  std::size_t held() const { return static_cast<std::size_t>(at_ - area_.get()); }
  const platform::Error& err() const { return err_; }

 private:
  platform::Error pass(std::string_view bytes);
  void fail(platform::Error e);

  platform::http::Writer* dest_ = nullptr;
  std::unique_ptr<char[]> area_;  // allocated on first use, kept for the buffer's life
  // The held bytes end at at_; Put may copy up to end_. end_ is the area's end while the buffer
  // takes bytes, and at_ before the area exists and once a write failed, so that Put's one
  // comparison sends every write that needs more than a copy to Write.
  char* at_ = nullptr;
  char* end_ = nullptr;
  platform::Error err_;
};

struct AcquiredBuffer {
  OutputBuffer* buffer;
  bool reused;  // w was itself an output buffer: the caller does not own it and must not release it
};

// A pooled buffer pointed at w, which the caller owns and must give to ReleaseOutputBuffer on
// every way out.
AcquiredBuffer AcquirePooledOutputBuffer(platform::http::Writer& w);

// w itself when it is an output buffer; otherwise AcquirePooledOutputBuffer(w). Inline, since
// every nested component of every page asks, and gets the buffer it writes into: OutputBuffer is
// final, so comparing the exact type answers what a dynamic_cast would.
inline AcquiredBuffer AcquireOutputBuffer(platform::http::Writer& w) {
  if (typeid(w) == typeid(OutputBuffer)) return {static_cast<OutputBuffer*>(&w), true};
  return AcquirePooledOutputBuffer(w);
}

// Passes the held bytes on and, when that and every earlier write succeeded, flushes the
// underlying writer; returns the write error otherwise. The buffer goes back to the pool in
// every case.
platform::Error ReleaseOutputBuffer(OutputBuffer* b);

}  // namespace html

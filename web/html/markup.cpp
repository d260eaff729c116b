#include "web/html/markup.h"

#include "web/html/buffer.h"

namespace html {

platform::Error Markup::render(const platform::http::Context&, platform::http::Writer& w) const {
  // No check for cancellation: it renders as the children of a template, which made it.
  AcquiredBuffer b = AcquireOutputBuffer(w);
  platform::Error err = b.buffer->Put(html_) ? platform::Error() : b.buffer->err();
  if (!b.reused) {
    platform::Error released = ReleaseOutputBuffer(b.buffer);
    if (!err) err = std::move(released);
  }
  return err;
}

}  // namespace html

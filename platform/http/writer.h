#pragma once
// Anything that takes bytes.

#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Sends what was written so far on to its destination. A writer that cannot flush says false.
  virtual bool Flush() { return false; }
  // Write(bytes), then Flush() when the write succeeded. bytes need only stay valid during the
  // call, so a writer that sends them on at once need not keep a copy of its own.
  virtual Error WriteAndFlush(std::string_view bytes) {
    if (Error e = Write(bytes)) return e;
    Flush();
    return {};
  }
};

}  // namespace platform::http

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
};

}  // namespace platform::http

#pragma once
// The response writer handed to every handler.
//
// The status line and headers are committed at the first Flush, when the buffered body passes
// kCommitThreshold (response_writer.cpp), or when the handler returns. At commit the server adds
// Date, sniffs a Content-Type from the body's first sniff::kSniffLen bytes when none was set,
// and frames the body: Content-Length when the handler returned without flushing and set no
// length, otherwise chunked (HTTP/1.1) or close-delimited (HTTP/1.0).

#include <cstdint>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/writer.h"

namespace platform::http {

// What the site's handlers tell the server's counts (counts.h) of an answer; nothing of it
// goes on the wire.
struct AnswerReport {
  std::uint8_t kind = 0;         // the site's own kind of answer; 0: none said
  std::int64_t nanoseconds = 0;  // how long the handlers took, as the site measured it; 0: unmeasured
};

class ResponseWriter : public Writer {
 public:
  AnswerReport report;

  // The headers to send; changes after the commit have no effect.
  virtual Header& Headers() = 0;
  // Sets the status (default 200). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (copied).
  Error Write(std::string_view bytes) override = 0;
  // Appends body bytes that stay valid for the life of the process; they are sent from where
  // they lie, without a copy.
  virtual Error WriteStatic(std::string_view bytes) { return Write(bytes); }
  bool Flush() override = 0;
};

// The reason phrase of a status code ("OK", "Found", ...), or the empty text.
std::string_view StatusText(int status);
// The status line of an answer with a status that has a phrase ("HTTP/1.1 200 OK\r\n"), or the
// empty text.
std::string_view StatusLine(int status);

}  // namespace platform::http

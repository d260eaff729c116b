#pragma once
// Reading a request's head from a connection's bytes: the header scan, which decides when a
// header is whole (or is no request at all), and the parser, which reads it and then frames the
// body. The parser's machinery is kept out of this header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/http/header.h"

namespace platform::http {

// Watches the bytes of one request's head as they arrive. A header is handed to the parser only
// once it is whole; a first line that is already no request line is handed over early, so that
// such a client is refused at once rather than at the read time limit.
class HeaderScan {
 public:
  enum Result { kWait, kReady, kBadLine, kTooLarge };

  // buffered holds the request's bytes read so far, from its first. Bytes seen by an earlier
  // call that gave kWait are not scanned again, so a slow header costs one pass in all. Any
  // other result starts the next request's scan afresh.
  Result Scan(std::string_view buffered, std::size_t maxHeaderBytes);
  // After kReady: the head's length, up to and with the blank line.
  std::size_t headLength() const { return headLength_; }
  // Forgets what earlier calls saw: the request's head was found without the scan.
  void Reset() { *this = HeaderScan(); }

 private:
  std::size_t headLength_ = 0;
  std::size_t scanned_ = 0;       // bytes known to hold no end of header yet
  bool requestLineSeen_ = false;  // and whether they hold a whole request line that looked right
};

// Whether a request line is three parts that end in a well-formed "HTTP/d.d" (one this server
// does not speak, when the parser refused it), as opposed to being no request line at all.
bool NamesHttpVersion(std::string_view buffered);

// A request of a later HTTP/1 minor version is served as one of 1.1, the highest this server
// speaks. The parser takes only 1.0 and 1.1, so the version in the buffered request line is
// lowered before the parser reads it.
void ServeLaterMinorAsHttp11(std::span<char> buffered);

// What the server reads of a request's head. Its texts point into the bytes the parser was given
// (or into the request's arena), valid until the request is answered.
struct RequestHead {
  explicit RequestHead(Arena& a) : header(a.resource()) {}
  Header header;
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 * major + minor
  int hostCount = 0;
  std::string_view host;  // the first Host value
  bool expectContinue = false;
};

// One message: a parser reads the head and the body's framing of one request, then is freed.
class RequestParser {
 public:
  enum class Status { kOk, kNeedMore, kHeaderTooLarge, kBadVersion, kUnsupportedTransferEncoding, kBad };

  // From a pool. The head lives in arena.
  static RequestParser* New(Arena& arena, std::size_t maxHeaderBytes);
  static void Free(RequestParser* p);

  // Reads what it can of bytes; gives the count used.
  std::size_t Put(std::string_view bytes, Status& status);
  // Put for a message's first bytes, whose first headLength bytes are its whole head; or, with
  // kHeadNotScanned, bytes that end in CRLF CRLF, whose head ends at the first blank line.
  static constexpr std::size_t kHeadNotScanned = static_cast<std::size_t>(-1);
  std::size_t PutFirst(std::string_view bytes, std::size_t headLength, Status& status);

  const RequestHead& head() const;
  bool HeaderDone() const;
  bool Done() const;
  // Whether the connection may carry another request after this one's answer. Read while the
  // head lives, that is before the answer is queued.
  bool KeepAlive() const;
  bool Chunked() const;
  // Body bytes still to come when the body has a Content-Length.
  std::optional<std::uint64_t> BodyRemaining() const;

 protected:
  RequestParser() = default;
  ~RequestParser() = default;
};

}  // namespace platform::http

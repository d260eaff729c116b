#pragma once
// Reading requests from a connection's bytes.
//
//   RequestReader  the one call a connection makes (Feed): empty lines skipped, the head scanned
//                  until it is whole, the version looked at, the message's parser and arena
//   RequestHead    what the server reads of a head
//   RequestParser  one message: its head (the field reader's, field_reader.h, or Beast's), then
//                  its body's framing (Beast, seen by parser.cpp alone)
//   NamesHttpVersion  whether a request line ends in a well-formed version

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/http/header.h"
#include "platform/http/refusal.h"

namespace platform::http {

// Whether a request line is three parts that end in a well-formed "HTTP/d.d" (one this server
// does not speak, when the parser refused it), as opposed to being no request line at all.
// A blank inside the target makes "GET /a b HTTP/1.1" a malformed line, not another version.
bool NamesHttpVersion(std::string_view buffered);

// What the server reads of a request's head. Its texts point into the bytes the parser was given
// (or into the request's arena), valid until the request is answered.
struct RequestHead {
  explicit RequestHead(Arena& a) : header(a.resource()) {}
  Header header;
  std::string_view method;
  std::string_view target;
  // 10 * major + minor, the one form of a version the server passes around: Frame and
  // Request::version take it as it is.
  int version = 11;
  int hostCount = 0;
  std::string_view host;  // the first Host value
  bool expectContinue = false;
};

// One message: a parser reads the head and the body's framing of one request, then is freed.
class RequestParser {
 public:
  // kBadVersion: a request line whose version Beast cannot read (a version other than 1.x that
  // it reads is the reader's to refuse); kScanFirst: PutFirst read nothing, and wants the head's
  // length.
  enum class Status { kOk, kScanFirst, kNeedMore, kHeaderTooLarge, kBadVersion, kUnsupportedTransferEncoding, kBad };

  // From a pool. The head lives in arena.
  static RequestParser* New(Arena& arena, std::size_t maxHeaderBytes);
  static void Free(RequestParser* p);

  const RequestHead& head() const { return *head_; }
  bool HeaderDone() const;
  bool Done() const;
  // Whether the connection may carry another request after this one's answer. Read while the
  // head lives, that is before the answer is queued.
  bool KeepAlive() const;
  bool Chunked() const;
  // Body bytes still to come when the body has a Content-Length.
  std::optional<std::uint64_t> BodyRemaining() const;

 protected:
  explicit RequestParser(Arena& arena);
  ~RequestParser() = default;

  Arena& arena_;
  // In the arena, which goes back to its pool with the answer while the parser may still read
  // the body: never destroyed, and not touched once the header is done.
  RequestHead* head_;
  // The head was read by the field reader; Beast sees only the request line and the framing
  // fields.
  bool fieldsRead_ = false;
  // The field reader did not take the head: Beast reads all of it.
  bool declined_ = false;
  // The head was read without Beast: a request with no body, whose only framing fields are plain
  // Connection lists (or a lone Content-Length of 0). Beast never saw it; these say what it
  // would have said.
  bool alone_ = false;
  bool aloneKeepAlive_ = false;  // for HTTP/1.1: no close among the Connection tokens

 private:
  friend class RequestReader;
  // The fuzz target that holds the field reader to what Beast reads of the same heads.
  friend struct ReaderProbe;
  // Reads what it can of bytes; gives the count used.
  std::size_t Put(std::string_view bytes, Status& status);
  // Put for a message's first bytes, whose first headLength bytes are its whole head; or, with
  // kHeadNotScanned, bytes that end in CRLF CRLF and are no more than the header limit, whose
  // head ends at the first blank line: the field reader finds it there, and when it does not
  // take the head, PutFirst gives kScanFirst and is called again with the head's length. A
  // request line of a later HTTP/1 minor version than 1.1, the highest this server speaks, is
  // rewritten in place to say 1.1.
  static constexpr std::size_t kHeadNotScanned = static_cast<std::size_t>(-1);
  // In field_reader.cpp, beside the field reader it tries first.
  std::size_t PutFirst(std::span<char> bytes, std::size_t headLength, Status& status);
  // PutFirst's parts in Beast: bytes read by Beast alone, from a fresh start; or brief, the
  // request line and framing fields of the head of headLength bytes that the field reader read,
  // then what follows that head.
  std::size_t PutAfresh(std::string_view bytes, Status& status);
  std::size_t PutBrief(std::string_view bytes, std::size_t headLength, std::string_view brief, Status& status);
};

// A connection's reader of its requests, one message at a time. A head is handed to the message's
// parser only once it is whole; a first line that is already no request line is handed over
// early, so that such a client is refused at once rather than at the read time limit. A message
// has its parser and its arena from then on; the arena goes back to its pool with the answer
// (ReleaseArena), the parser at the message's end (EndMessage).
class RequestReader {
 public:
  // What one Feed made of the bytes.
  // Small enough to come back in two registers.
  struct Fed {
    std::size_t used = 0;   // bytes taken from the front, skipped empty lines included
    bool wait = false;      // nothing more can be read before more bytes come
    bool headDone = false;  // the message's head is read: it can be answered
    bool done = false;      // the message is read to its end
    bool refused = false;   // the bytes are no request this server takes, for cause:
    Refusal cause = Refusal::kMalformed;
  };
  static_assert(sizeof(Fed) <= 16);

  explicit RequestReader(std::size_t maxHeaderBytes) : maxHeaderBytes_(maxHeaderBytes) {}
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads from the front of the connection's unparsed bytes, which it may change in place: a
  // request of a later HTTP/1 minor version than 1.1, the highest this server speaks, is read
  // as one of 1.1.
  Fed Feed(std::span<char> bytes);

  // The message whose head was handed over, until EndMessage; nullptr before.
  const RequestParser* message() const { return parser_; }
  // The message's arena, until ReleaseArena; nullptr before.
  Arena* arena() const { return arena_; }
  // The answer is queued: the arena, reset, goes back to its pool.
  void ReleaseArena();
  // The message ended, or is given up: its parser goes back to its pool.
  void EndMessage();

 private:
  // Watches the bytes of one request's head as they arrive, and decides when it is whole (or is
  // no request at all).
  class HeadScan {
   public:
    enum Result { kWait, kReady, kBadLine, kTooLarge };
    // buffered holds the request's bytes read so far, from its first. Bytes seen by an earlier
    // call that gave kWait are not scanned again, so a slow header costs one pass in all. Any
    // other result starts the next request's scan afresh.
    Result Scan(std::string_view buffered, std::size_t maxHeaderBytes);
    // After kReady: the head's length, up to and with the blank line.
    std::size_t headLength() const { return headLength_; }
    // Forgets what earlier calls saw: the request's head was found without the scan.
    void Reset() { *this = HeadScan(); }

   private:
    std::size_t headLength_ = 0;
    std::size_t scanned_ = 0;       // bytes known to hold no end of header yet
    bool requestLineSeen_ = false;  // and whether they hold a whole request line that looked right
  };

  // Takes a new message's parser once its head is whole; false when there is none to take yet
  // (fed says why).
  bool StartMessage(std::span<char> bytes, Fed& fed);
  // Scans buffered, a request's bytes from its first, for the head's end; false when there is no
  // head to hand over yet (fed says why).
  bool ScanHead(std::string_view buffered, Fed& fed);
  // Skips the empty lines before a request line from bytes; false while a last CR may yet turn
  // out to end one.
  bool SkipEmptyLines(std::span<char> bytes, Fed& fed);

  const std::size_t maxHeaderBytes_;
  HeadScan scan_;
  std::size_t headLength_ = 0;  // of the message just started, as PutFirst takes it
  int emptyLines_ = 0;          // skipped before the request line now being read
  bool versionRead_ = false;    // the message's version was looked at
  RequestParser* parser_ = nullptr;
  Arena* arena_ = nullptr;
};

}  // namespace platform::http

// The reader of a connection's requests (see parser.h).
//
//   RequestReader::Feed                       one call: empty lines, the head, the message
//   RequestReader::ScanHead, HeadScan         when a head is whole, or no request at all: its end
//                                             and the header limit, the one place of either

#include <algorithm>

#include "platform/http/limits.h"
#include "platform/http/parser.h"
#include "platform/pool/pool.h"

namespace platform::http {

namespace {

// Arenas a pool keeps beyond each thread's own few.
constexpr std::size_t kArenaPoolKeep = 64;

// Everything one request needs, from its parser's start to its answer.
Pool<Arena> arenas(kArenaPoolKeep);

}  // namespace

RequestReader::~RequestReader() {
  if (parser_) RequestParser::Free(parser_);
  if (arena_) ReleaseArena();
}

void RequestReader::ReleaseArena() {
  arena_->Reset();
  arenas.Put(arena_);
  arena_ = nullptr;
}

void RequestReader::EndMessage() {
  RequestParser::Free(parser_);
  parser_ = nullptr;
}

// Clients may send a line end after a body (old ones did after every POST), and a few send one
// before their first request line; up to kMaxEmptyLines of them are skipped.
inline bool RequestReader::SkipEmptyLines(std::span<char> bytes, Fed& fed) {
  std::size_t at = fed.used;
  while (emptyLines_ < kMaxEmptyLines && at < bytes.size()) {
    if (bytes[at] == '\n') {
      ++at;
    } else if (bytes[at] != '\r') {
      break;
    } else if (at + 1 == bytes.size()) {
      fed.used = at;
      return false;  // whether this CR ends an empty line shows with the next byte
    } else if (bytes[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
    ++emptyLines_;
  }
  fed.used = at;
  return true;
}

inline bool RequestReader::StartMessage(std::span<char> bytes, Fed& fed) {
  fed.wait = true;
  if (!SkipEmptyLines(bytes, fed) || fed.used == bytes.size()) return false;
  const std::span<char> rest = bytes.subspan(fed.used);
  const std::string_view buffered(rest.data(), rest.size());
  if (buffered.ends_with("\r\n\r\n") && buffered.size() <= maxHeaderBytes_) {
    // The usual case, a whole request in what was read, all of it within the header limit: the
    // field reader finds the head's end as it reads the fields, so the scan is not needed unless
    // it leaves the head to Beast (see Feed).
    scan_.Reset();
    headLength_ = RequestParser::kHeadNotScanned;
  } else {
    if (!ScanHead(buffered, fed)) return false;
  }
  fed.wait = false;
  emptyLines_ = 0;
  versionRead_ = false;
  arena_ = arenas.Get();
  parser_ = RequestParser::New(*arena_, maxHeaderBytes_);
  return true;
}

inline bool RequestReader::ScanHead(std::string_view buffered, Fed& fed) {
  switch (scan_.Scan(buffered, maxHeaderBytes_)) {
    case HeadScan::kWait: return false;
    case HeadScan::kTooLarge:
      fed.wait = false;
      fed.refused = true;
      fed.cause = Refusal::kHeaderTooLarge;
      return false;
    case HeadScan::kReady:
    case HeadScan::kBadLine: break;
  }
  headLength_ = scan_.headLength();
  return true;
}

RequestReader::Fed RequestReader::Feed(std::span<char> bytes) {
  Fed fed;
  const bool handedOver = !parser_;  // the parser gets every byte of the head it will get
  if (!parser_ && !StartMessage(bytes, fed)) return fed;
  const std::span<char> rest = bytes.subspan(fed.used);
  const std::string_view input(rest.data(), rest.size());
  const std::size_t headLength = handedOver ? headLength_ : 0;
  RequestParser::Status status;
  std::size_t used = headLength > 0 ? parser_->PutFirst(rest, headLength, status) : parser_->Put(input, status);
  if (status == RequestParser::Status::kScanFirst) {
    // The field reader left the head to Beast: the scan says where it ends.
    fed.wait = true;
    if (!ScanHead(input, fed)) return fed;
    fed.wait = false;
    used = parser_->PutFirst(rest, headLength_, status);
  }
  fed.used += used;
  auto refuse = [&](Refusal cause) {
    fed.refused = true;
    fed.cause = cause;
    return fed;
  };
  switch (status) {
    case RequestParser::Status::kOk:
    case RequestParser::Status::kScanFirst: break;
    case RequestParser::Status::kNeedMore:
      // A head (or a first line) that is complete and still not one, such as a version too
      // short to read: the parser would wait for more, but nothing more can make it right.
      if (handedOver && !parser_->HeaderDone()) return refuse(Refusal::kHeadUnreadable);
      fed.wait = true;
      break;
    case RequestParser::Status::kHeaderTooLarge: return refuse(Refusal::kHeaderTooLarge);
    case RequestParser::Status::kUnsupportedTransferEncoding: return refuse(Refusal::kTransferEncoding);
    case RequestParser::Status::kBadVersion:
      return refuse(NamesHttpVersion(input.substr(used)) ? Refusal::kVersion : Refusal::kMalformed);
    case RequestParser::Status::kBad: return refuse(Refusal::kMalformed);
  }
  fed.headDone = parser_->HeaderDone();
  fed.done = parser_->Done();
  // Beast reads any digits; the server speaks 1.x.
  if (fed.headDone && !versionRead_) {
    versionRead_ = true;
    if (parser_->head().version / 10 != 1) return refuse(Refusal::kVersion);
  }
  return fed;
}

// A head goes to the parser once it is all here, which is when Beast reads one; a first line that
// is already no request line goes early, so that it is refused at once.
//
// The header limit is kept here, on the whole header from the request line to the blank line:
// the parser applies its own limit to the request line and to the fields one after the other,
// which lets a header of up to twice the limit through.
RequestReader::HeadScan::Result RequestReader::HeadScan::Scan(std::string_view buffered, std::size_t maxHeaderBytes) {
  const std::size_t scanned = std::min(scanned_, buffered.size());
  Result result = kWait;
  headLength_ = 0;
  std::size_t end = buffered.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (end != std::string_view::npos) {
    result = end + 4 > maxHeaderBytes ? kTooLarge : kReady;
    headLength_ = end + 4;
  } else if (buffered.size() >= maxHeaderBytes) {
    result = kTooLarge;
  } else if (!requestLineSeen_) {
    std::size_t eol = buffered.find('\n', scanned);
    if (eol != std::string_view::npos) {
      std::string_view line = buffered.substr(0, eol + 1);
      if (eol == 0 || line[eol - 1] != '\r' || !NamesHttpVersion(line)) result = kBadLine;
      else requestLineSeen_ = true;
    }
  }
  if (result == kWait) {
    scanned_ = buffered.size();
  } else {
    scanned_ = 0;
    requestLineSeen_ = false;
  }
  return result;
}

}  // namespace platform::http

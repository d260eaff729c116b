// The message parser (see parser.h), the only file that sees Beast: parsing its headers alone
// takes seconds per file.
//
//   BeastParser            Beast's parser, keeping what the server reads of a head
//   NamesHttpVersion       whether a request line ends in a version, read without a parser
//   PutAfresh, PutBrief    PutFirst's parts in Beast (PutFirst itself is in field_reader.cpp)
//   RequestParser::Put     the rest of a message: its head where PutFirst left it to Beast, and
//                          its body's framing

#include "platform/http/parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/http/field_reader.h"
#include "platform/http/known_header.h"
#include "platform/pool/pool.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Fields a request usually has at most; room for them is made at once.
constexpr std::size_t kUsualFields = 24;

// Before BeastParser, whose every start runs it, so that it is inline there.
inline RequestParser::RequestParser(Arena& arena) : arena_(arena), head_(arena.New<RequestHead>(arena)) {
  head_->header.Reserve(kUsualFields);
}

namespace {

// Beast's parser, keeping only what the server reads. The views a callback gets point into the
// bytes given to put, which stay where they are until the request is answered, except for a
// value Beast joined from folded lines, which lives only during the callback and is copied.
struct BeastParser final : RequestParser, bhttp::basic_parser<true> {
  BeastParser(Arena& a, std::size_t maxHeaderBytes) : RequestParser(a), headerLimit(maxHeaderBytes) {}

  using RequestParser::alone_;
  using RequestParser::aloneKeepAlive_;
  using RequestParser::arena_;
  using RequestParser::fieldsRead_;
  using RequestParser::head_;

  const std::size_t headerLimit;
  std::string_view input;  // the bytes of the current put
  bool unsupportedTE = false;

  std::string_view Keep(beast::string_view v) {
    std::string_view s(v);
    if (s.empty() || (s.data() >= input.data() && s.data() + s.size() <= input.data() + input.size())) return s;
    return arena_.Copy(s);
  }

  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view targetStr, int v,
                       beast::error_code&) override {
    head_->method = Keep(methodStr);
    head_->target = Keep(targetStr);
    head_->version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field, beast::string_view nameView, beast::string_view valueView,
                     beast::error_code& ec) override {
    // Fields after the header are a chunked body's trailers. They are no headers, and by the
    // time they arrive the request was answered and its arena (which the header lives in) gone.
    if (is_header_done()) return;
    std::string_view value(valueView);
    const KnownHeader known = Recognize(nameView);
    if (known == KnownHeader::kTransferEncoding && !EqualFold(TrimOWS(value), "chunked")) {
      // Only chunked is understood; anything else would leave the body's end unknown.
      unsupportedTE = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (fieldsRead_) return;
    AddField(*head_, Keep(nameView), Keep(valueView));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

BeastParser& Impl(RequestParser* p) { return *static_cast<BeastParser*>(p); }
const BeastParser& Impl(const RequestParser* p) { return *static_cast<const BeastParser*>(p); }

struct ParserSlot {
  alignas(BeastParser) unsigned char bytes[sizeof(BeastParser)];
};

Pool<ParserSlot> slots(64);

BeastParser* Start(void* slot, Arena& arena, std::size_t maxHeaderBytes) {
  auto* p = ::new (slot) BeastParser(arena, maxHeaderBytes);
  p->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  p->body_limit(boost::none);
  p->eager(true);
  return p;
}

// Leaves what p read so far behind (in the arena, unused) and starts over in the same place.
BeastParser* Restart(BeastParser* p) {
  Arena& arena = p->arena_;
  const std::size_t limit = p->headerLimit;
  p->~BeastParser();
  return Start(p, arena, limit);
}

}  // namespace

bool NamesHttpVersion(std::string_view buffered) {
  std::size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = buffered.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && IsDigit(v[6]) && v[7] == '.' && IsDigit(v[8]) &&
         std::count(buffered.begin(), buffered.begin() + eol, ' ') == 2;
}

RequestParser* RequestParser::New(Arena& arena, std::size_t maxHeaderBytes) {
  return Start(slots.Get()->bytes, arena, maxHeaderBytes);
}

std::size_t RequestParser::PutAfresh(std::string_view bytes, Status& status) {
  return Restart(&Impl(this))->Put(bytes, status);
}

std::size_t RequestParser::PutBrief(std::string_view bytes, std::size_t headLength, std::string_view brief,
                                    Status& status) {
  BeastParser* p = &Impl(this);
  p->fieldsRead_ = true;
  beast::error_code ec;
  p->input = brief;
  const std::size_t used = p->put(boost::asio::const_buffer(brief.data(), brief.size()), ec);
  p->input = {};
  // A request line or framing field that Beast refuses: it reads the head as sent, so that the
  // refusal is the one it gives for those bytes.
  if ((ec && ec != bhttp::error::need_more) || used != brief.size() || !p->is_header_done())
    return Restart(p)->Put(bytes, status);
  status = Status::kOk;
  if (p->is_done() || bytes.size() == headLength) {
    if (!p->is_done()) status = Status::kNeedMore;
    return headLength;
  }
  return headLength + Put(bytes.substr(headLength), status);
}

void RequestParser::Free(RequestParser* p) {
  BeastParser* b = &Impl(p);
  b->~BeastParser();
  slots.Put(reinterpret_cast<ParserSlot*>(b));
}

std::size_t RequestParser::Put(std::string_view bytes, Status& status) {
  BeastParser& p = Impl(this);
  // After a last-chunk line read alone ("0" CRLF, which it keeps unread while it waits for the
  // trailer section), Beast asserts that it is next given five bytes or more. Four can only be
  // that line and one byte of a trailer section that cannot have ended yet: wait for more.
  if (bytes.size() == 4 && p.is_header_done() && p.chunked() && bytes.substr(0, 3) == "0\r\n") {
    status = Status::kNeedMore;
    return 0;
  }
  beast::error_code ec;
  p.input = bytes;
  std::size_t used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  p.input = {};
  if (!ec) status = Status::kOk;
  else if (ec == bhttp::error::need_more) status = Status::kNeedMore;
  else if (ec == bhttp::error::header_limit) status = Status::kHeaderTooLarge;
  else if (p.unsupportedTE) status = Status::kUnsupportedTransferEncoding;
  else if (ec == bhttp::error::bad_version) status = Status::kBadVersion;
  else status = Status::kBad;
  return used;
}

bool RequestParser::HeaderDone() const { return alone_ || Impl(this).is_header_done(); }
bool RequestParser::Done() const { return alone_ || Impl(this).is_done(); }
bool RequestParser::KeepAlive() const {
  // HTTP/1.0 keeps a connection only when asked to, and the asking is read as any one field is
  // (Header::Get): from the first Connection field; Beast would take every one, and
  // Proxy-Connection too.
  if (head_->version < 11) return HasToken(head_->header.Get("Connection"), "keep-alive");
  return alone_ ? aloneKeepAlive_ : Impl(this).keep_alive();
}
bool RequestParser::Chunked() const { return !alone_ && Impl(this).chunked(); }

std::optional<std::uint64_t> RequestParser::BodyRemaining() const {
  if (alone_) return 0;
  auto rest = Impl(this).content_length_remaining();
  if (!rest) return std::nullopt;
  return *rest;
}

}  // namespace platform::http

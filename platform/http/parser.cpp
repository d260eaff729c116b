// The only file that sees Beast: parsing its headers alone takes seconds per file.

#include "platform/http/parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <new>

#include "platform/pool/pool.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Beast's parser, keeping only what the server reads, copied into the request arena: the views
// a callback gets live only during the callback.
struct BeastParser final : RequestParser, bhttp::basic_parser<true> {
  explicit BeastParser(Arena& a) : arena(a), head(a) {}

  Arena& arena;
  RequestHead head;
  bool unsupportedTE = false;

  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view targetStr, int v,
                       beast::error_code&) override {
    head.method = arena.Copy(std::string_view(methodStr));
    head.target = arena.Copy(std::string_view(targetStr));
    head.version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field f, beast::string_view nameView, beast::string_view valueView,
                     beast::error_code& ec) override {
    // Fields after the header are a chunked body's trailers. They are no headers, and by the
    // time they arrive the request was answered and its arena (which the header lives in) reset.
    if (is_header_done()) return;
    std::string_view name(nameView), value(valueView);
    if (f == bhttp::field::host) ++head.hostCount;
    if (f == bhttp::field::transfer_encoding && !EqualFold(TrimOWS(value), "chunked")) {
      // Only chunked is understood; anything else would leave the body's end unknown.
      unsupportedTE = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (f == bhttp::field::expect && HasToken(value, "100-continue")) head.expectContinue = true;
    head.header.AddNoCopy(arena.Copy(name), arena.Copy(value));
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

}  // namespace

RequestParser* RequestParser::New(Arena& arena, std::size_t maxHeaderBytes) {
  auto* p = ::new (slots.Get()->bytes) BeastParser(arena);
  p->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  p->body_limit(boost::none);
  p->eager(true);
  return p;
}

void RequestParser::Free(RequestParser* p) {
  BeastParser* b = &Impl(p);
  b->~BeastParser();
  slots.Put(reinterpret_cast<ParserSlot*>(b));
}

std::size_t RequestParser::Put(std::string_view bytes, Status& status) {
  BeastParser& p = Impl(this);
  beast::error_code ec;
  std::size_t used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (!ec) status = Status::kOk;
  else if (ec == bhttp::error::need_more) status = Status::kNeedMore;
  else if (ec == bhttp::error::header_limit) status = Status::kHeaderTooLarge;
  else if (p.unsupportedTE) status = Status::kUnsupportedTransferEncoding;
  else if (ec == bhttp::error::bad_version) status = Status::kBadVersion;
  else status = Status::kBad;
  return used;
}

const RequestHead& RequestParser::head() const { return Impl(this).head; }
bool RequestParser::HeaderDone() const { return Impl(this).is_header_done(); }
bool RequestParser::Done() const { return Impl(this).is_done(); }
bool RequestParser::KeepAlive() const { return Impl(this).keep_alive(); }
bool RequestParser::Chunked() const { return Impl(this).chunked(); }

std::optional<std::uint64_t> RequestParser::BodyRemaining() const {
  auto rest = Impl(this).content_length_remaining();
  if (!rest) return std::nullopt;
  return *rest;
}

// A blank inside the target makes "GET /a b HTTP/1.1" a malformed line, not another version.
bool NamesHttpVersion(std::string_view buffered) {
  std::size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = buffered.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && IsDigit(v[6]) && v[7] == '.' && IsDigit(v[8]) &&
         std::count(buffered.begin(), buffered.begin() + eol, ' ') == 2;
}

void ServeLaterMinorAsHttp11(std::span<char> buffered) {
  const std::string_view text(buffered.data(), buffered.size());
  if (!NamesHttpVersion(text)) return;
  char* version = buffered.data() + text.find("\r\n") - 3;  // "1.9"
  if (version[0] == '1' && version[2] > '1') version[2] = '1';
}

// A header goes to the parser only once it is all here: the parser copies what it reads into
// this thread's request arena, which the next request answered on this thread resets, so the
// first lines of a header read in parts would not keep until its end. The parser keeps nothing
// of a first line handed over early.
//
// The header limit is kept here, on the whole header from the request line to the blank line:
// the parser applies its own limit to the request line and to the fields one after the other,
// which lets a header of up to twice the limit through.
HeaderScan::Result HeaderScan::Scan(std::string_view buffered, std::size_t maxHeaderBytes) {
  const std::size_t scanned = std::min(scanned_, buffered.size());
  Result result = kWait;
  std::size_t end = buffered.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (end != std::string_view::npos) {
    result = end + 4 > maxHeaderBytes ? kTooLarge : kReady;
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

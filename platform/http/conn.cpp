#include "platform/http/conn.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "platform/base/arena.h"
#include "platform/http/memfile.h"
#include "platform/log/log.h"
#include "platform/sniff/sniff.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadBufferSize = 16 * 1024;
// Bodies buffered before the header is committed; past this the answer goes out chunked.
constexpr std::size_t kCommitThreshold = 2048;
// Static bodies shorter than this are copied into the output: one iovec beats two.
constexpr std::size_t kCopyStaticBelow = 512;
constexpr std::size_t kPoolDepth = 64;

// A per-thread stack of same-sized raw blocks.
struct BlockPool {
  explicit BlockPool(std::size_t size) : blockSize(size) {}
  ~BlockPool() {
    for (void* p : free) ::operator delete(p);
  }
  void* Take() {
    if (free.empty()) return ::operator new(blockSize);
    void* p = free.back();
    free.pop_back();
    return p;
  }
  void Give(void* p) {
    if (free.size() < kPoolDepth) free.push_back(p);
    else ::operator delete(p);
  }
  std::size_t blockSize;
  std::vector<void*> free;
};

// The Date header value, formatted once per second per thread.
struct DateCache {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t len = 0;

  std::string_view Get() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    if (ts.tv_sec != second) {
      second = ts.tv_sec;
      std::tm tm;
      gmtime_r(&second, &tm);
      len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return {text, len};
  }
};

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a request line is three parts that end in a well-formed "HTTP/d.d" (one this server
// does not speak, when the parser refused it), as opposed to being no request line at all: a
// blank inside the target makes "GET /a b HTTP/1.1" a malformed line, not another version.
bool NamesHttpVersion(std::string_view buffered) {
  std::size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  std::string_view v = buffered.substr(eol - 9, 9);
  return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && v[6] >= '0' && v[6] <= '9' && v[7] == '.' && v[8] >= '0' &&
         v[8] <= '9' && std::count(buffered.begin(), buffered.begin() + eol, ' ') == 2;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace

// The unwritten output of a connection: one byte area for everything copied (headers, framing,
// dynamic bodies) and references to bytes that live for the process (static files), in order.
struct Conn::Out {
  struct Seg {
    const char* ptr;  // nullptr: bytes[off, off+len)
    std::size_t off;
    std::size_t len;
    int fd = -1;  // ptr's bytes also lie in this in-memory file, at fileOff
    std::int64_t fileOff = 0;
  };
  std::string bytes;
  std::vector<Seg> segs;
  std::size_t seg = 0;      // first unwritten segment
  std::size_t segOff = 0;   // bytes of it already written
  std::size_t pending = 0;  // unwritten bytes

  void Append(std::string_view s) {
    if (s.empty()) return;
    if (!segs.empty() && !segs.back().ptr && segs.back().off + segs.back().len == bytes.size()) {
      segs.back().len += s.size();
    } else {
      segs.push_back({nullptr, bytes.size(), s.size()});
    }
    bytes.append(s);
    pending += s.size();
  }
  void AppendStatic(std::string_view s) {
    if (s.size() < kCopyStaticBelow) return Append(s);
    MemoryFile file;
    if (s.size() >= kSendfileMin) file = FindMemoryFile(s);
    segs.push_back({s.data(), 0, s.size(), file.fd, file.offset});
    pending += s.size();
  }
  void Clear() {
    bytes.clear();
    segs.clear();
    seg = segOff = pending = 0;
  }
  struct Mark {
    std::size_t bytes, segs, pending;
  };
  Mark GetMark() const { return {bytes.size(), segs.size(), pending}; }
  void Rewind(const Mark& m) {
    bytes.resize(m.bytes);
    segs.resize(m.segs);
    pending = m.pending;
    if (!segs.empty() && !segs.back().ptr && segs.back().off + segs.back().len > bytes.size())
      segs.back().len = bytes.size() - segs.back().off;
  }
};

// Beast's parser, keeping only what the server reads, copied into the request arena: the views
// a callback gets live only during the callback.
struct Conn::Parser final : bhttp::basic_parser<true> {
  explicit Parser(Arena& a) : arena(a), header(a.resource()) {}

  Arena& arena;
  Header header;
  std::string_view method;
  std::string_view target;
  int version = 11;
  int hostCount = 0;
  bool unsupportedTE = false;
  bool expectContinue = false;

  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view targetStr, int v,
                       beast::error_code&) override {
    method = arena.Copy(std::string_view(methodStr));
    target = arena.Copy(std::string_view(targetStr));
    version = v;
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
    if (f == bhttp::field::host) ++hostCount;
    if (f == bhttp::field::transfer_encoding && !EqualFold(TrimBlanks(value), "chunked")) {
      // Only chunked is understood; anything else would leave the body's end unknown.
      unsupportedTE = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (f == bhttp::field::expect && HasToken(value, "100-continue")) expectContinue = true;
    header.AddNoCopy(arena.Copy(name), arena.Copy(value));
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

namespace {

struct ThreadState {
  Arena arena;
  BlockPool readBuffers{kReadBufferSize};
  BlockPool parsers{sizeof(Conn::Parser)};
  std::vector<Conn::Out*> outs;
  DateCache date;

  ~ThreadState() {
    for (Conn::Out* o : outs) delete o;
  }
  Conn::Out* TakeOut() {
    if (outs.empty()) return new Conn::Out;
    Conn::Out* o = outs.back();
    outs.pop_back();
    return o;
  }
  void GiveOut(Conn::Out* o) {
    o->Clear();
    // Don't keep the memory of one unusually large answer around.
    if (outs.size() < kPoolDepth && o->bytes.capacity() <= 256 * 1024) {
      outs.push_back(o);
    } else {
      delete o;
    }
  }
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

void AppendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendHex(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
}

// Writes into memory known to be large enough: the caller sized it for the worst case.
struct HeaderCursor {
  char* p;
  void Put(std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data pointer, which memcpy must not get
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void Put(char ch) { *p++ = ch; }
  void Decimal(std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
  // A header value with CR and LF turned into blanks, so no value can start a new line.
  void Value(std::string_view v) {
    char* start = p;
    Put(v);
    for (char* q = start; q != p; ++q)
      if (*q == '\r' || *q == '\n') *q = ' ';
  }
};

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

}  // namespace

// The response writer of one request. Before the commit, body pieces are kept in the request
// arena (static ones by reference); the commit writes the status line and headers into the
// connection's output and the pieces after them.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(Conn::Out& out, const Request& req, Arena& arena, bool& closeAfter)
      : out_(out),
        req_(req),
        arena_(arena),
        closeAfter_(closeAfter),
        header_(arena.resource()),
        pieces_(arena.resource()),
        isHead_(req.method == "HEAD") {}

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (committed_ || status_ != 0) return;
    status_ = status;
  }

  Error Write(std::string_view bytes) override { return Add(bytes, false); }
  Error WriteStatic(std::string_view bytes) override { return Add(bytes, true); }

  bool Flush() override {
    if (!committed_) Commit(false);
    return true;
  }

  void Finish() {
    if (!committed_) Commit(true);
    if (chunked_) out_.Append("0\r\n\r\n");
    if (declaredLength_ && written_ < *declaredLength_ && bodyAllowed_ && !isHead_) {
      // The peer waits for bytes that will never come; only closing tells it.
      closeAfter_ = true;
    }
  }

 private:
  struct Piece {
    const char* ptr;
    std::size_t len;
    bool isStatic;
  };

  Error Add(std::string_view bytes, bool isStatic) {
    if (bytes.empty()) return {};
    if (!committed_) {
      const char* p = isStatic ? bytes.data() : arena_.Copy(bytes).data();
      pieces_.push_back({p, bytes.size(), isStatic});
      buffered_ += bytes.size();
      if (buffered_ > kCommitThreshold) Commit(false);
      return {};
    }
    return Emit(bytes, isStatic);
  }

  Error Emit(std::string_view bytes, bool isStatic) {
    if (isHead_ || !bodyAllowed_) return {};
    if (declaredLength_) {
      if (written_ + bytes.size() > *declaredLength_) {
        static const Error tooLong = Error::New("http: wrote more than the declared Content-Length");
        return tooLong;
      }
    }
    written_ += bytes.size();
    if (chunked_) {
      std::string& b = Scratch();
      b.clear();
      AppendHex(b, bytes.size());
      b += "\r\n";
      out_.Append(b);
    }
    if (isStatic) out_.AppendStatic(bytes); else out_.Append(bytes);
    if (chunked_) out_.Append("\r\n");
    return {};
  }

  static std::string& Scratch() {
    thread_local std::string s;
    return s;
  }

  void Commit(bool final) {
    committed_ = true;
    int status = status_ ? status_ : 200;
    bodyAllowed_ = BodyAllowedForStatus(status);

    // One pass over the handler's fields for everything the framing depends on; each look-up
    // takes the first field of its name, as Header::Get does.
    std::string_view cl, connectionField;
    bool hasType = false, hasDate = false, seenLength = false, seenConnection = false;
    for (const Header::Field& f : header_.fields()) {
      switch (f.name.size()) {
        case 4:
          hasDate = hasDate || EqualFold(f.name, "Date");
          break;
        case 10:
          if (!seenConnection && EqualFold(f.name, "Connection")) seenConnection = true, connectionField = f.value;
          break;
        case 12:
          hasType = hasType || EqualFold(f.name, "Content-Type");
          break;
        case 14:
          if (!seenLength && EqualFold(f.name, "Content-Length")) seenLength = true, cl = f.value;
          break;
        default:
          break;
      }
    }
    bool hasLength = !cl.empty();
    if (hasLength) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && p == cl.data() + cl.size()) declaredLength_ = v;
      else header_.Del("Content-Length"), hasLength = false;
    }

    std::string_view sniffed;
    if (!hasType && bodyAllowed_ && buffered_ > 0) {
      char head[sniff::kSniffLen];
      std::size_t n = 0;
      for (const Piece& pc : pieces_) {
        std::size_t take = std::min(pc.len, sizeof head - n);
        std::memcpy(head + n, pc.ptr, take);
        n += take;
        if (n == sizeof head) break;
      }
      sniffed = sniff::DetectContentType({head, n});
    }

    bool setLength = false;
    if (final && !hasLength && bodyAllowed_ && (!isHead_ || buffered_ > 0)) {
      setLength = true;
      declaredLength_ = buffered_;
    }
    if (!final && !hasLength && bodyAllowed_ && !isHead_) {
      if (req_.ProtoAtLeast(1, 1)) chunked_ = true;
      else closeAfter_ = true;  // HTTP/1.0: the body ends where the connection does
    }
    const bool handlerCloses = HasToken(connectionField, "close");
    if (handlerCloses) closeAfter_ = true;

    std::string_view connection;
    if (!req_.ProtoAtLeast(1, 1)) {
      bool wantsKeepAlive = HasToken(req_.header().Get("Connection"), "keep-alive");
      if (!closeAfter_ && wantsKeepAlive && (isHead_ || declaredLength_ || !bodyAllowed_)) {
        connection = "keep-alive";
      } else {
        closeAfter_ = true;
      }
    } else if (closeAfter_ && !handlerCloses) {
      connection = "close";
    }

    // The header is written through a cursor into a buffer sized for the worst case, so each
    // piece is a plain copy rather than a checked string append.
    std::string_view text = StatusText(status);
    // Fixed parts: status line with two 20-digit numbers (64), Content-Type (16), Content-Length
    // (38), Transfer-Encoding (28), Connection (24), Date (39) and the blank line: 211.
    std::size_t bound = 256 + text.size() + sniffed.size();
    for (const Header::Field& f : header_.fields()) bound += f.name.size() + f.value.size() + 4;
    std::string& h = Scratch();
    h.resize(bound);
    HeaderCursor c{h.data()};
    c.Put("HTTP/1.1 ");
    c.Decimal(static_cast<std::uint64_t>(status));
    c.Put(' ');
    if (text.empty()) {
      c.Put("status code ");
      c.Decimal(static_cast<std::uint64_t>(status));
    } else {
      c.Put(text);
    }
    c.Put("\r\n");
    for (const Header::Field& f : header_.fields()) {
      if (!ValidHeaderName(f.name)) continue;
      if (!connection.empty() && EqualFold(f.name, "Connection")) continue;
      c.Put(f.name);
      c.Put(": ");
      c.Value(f.value);
      c.Put("\r\n");
    }
    if (!sniffed.empty()) {
      c.Put("Content-Type: ");
      c.Put(sniffed);
      c.Put("\r\n");
    }
    if (setLength) {
      c.Put("Content-Length: ");
      c.Decimal(buffered_);
      c.Put("\r\n");
    }
    if (chunked_) c.Put("Transfer-Encoding: chunked\r\n");
    if (!connection.empty()) {
      c.Put("Connection: ");
      c.Put(connection);
      c.Put("\r\n");
    }
    if (!hasDate) {
      c.Put("Date: ");
      c.Put(State().date.Get());
      c.Put("\r\n");
    }
    c.Put("\r\n");
    h.resize(static_cast<std::size_t>(c.p - h.data()));
    out_.Append(h);

    if (buffered_ == 0) return;
    if (isHead_ || !bodyAllowed_) return;
    if (chunked_) {
      std::string& b = Scratch();
      b.clear();
      AppendHex(b, buffered_);
      b += "\r\n";
      out_.Append(b);
    }
    for (const Piece& pc : pieces_) {
      std::string_view s(pc.ptr, pc.len);
      if (pc.isStatic) out_.AppendStatic(s); else out_.Append(s);
    }
    written_ = buffered_;
    if (chunked_) out_.Append("\r\n");
  }

  Conn::Out& out_;
  const Request& req_;
  Arena& arena_;
  bool& closeAfter_;
  Header header_;
  std::pmr::vector<Piece> pieces_;
  bool isHead_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declaredLength_;
};


Conn::Conn(const Handler& handler, const ConnLimits& limits) : handler_(handler), limits_(limits) {}

Conn::~Conn() {
  ThreadState& ts = State();
  if (parser_) {
    parser_->~Parser();
    ts.parsers.Give(parser_);
  }
  if (in_) {
    if (inCap_ == kReadBufferSize) ts.readBuffers.Give(in_);
    else ::operator delete(in_);
  }
  if (out_) ts.GiveOut(out_);
}

void Conn::SetPeer(const sockaddr* addr, unsigned len) {
  std::memset(&peer_, 0, sizeof peer_);
  std::memcpy(&peer_, addr, std::min<std::size_t>(len, sizeof peer_));
}

std::span<char> Conn::ReadSpace() {
  if (closeAfter_) return {};
  if (!in_) {
    in_ = static_cast<char*>(State().readBuffers.Take());
    inCap_ = kReadBufferSize;
    inBegin_ = inEnd_ = 0;
  }
  if (inEnd_ == inCap_) Compact();
  if (inEnd_ == inCap_) {
    // A header larger than the buffer: grow it, up to the header limit and a little slack for
    // the bytes that follow the header in the same read.
    std::size_t limit = limits_.maxHeaderBytes + kReadBufferSize;
    if (inCap_ >= limit) return {};
    std::size_t cap = std::min(inCap_ * 2, limit);
    char* bigger = static_cast<char*>(::operator new(cap));
    std::memcpy(bigger, in_ + inBegin_, inEnd_ - inBegin_);
    if (inCap_ == kReadBufferSize) State().readBuffers.Give(in_);
    else ::operator delete(in_);
    in_ = bigger;
    inEnd_ -= inBegin_;
    inBegin_ = 0;
    inCap_ = cap;
  }
  return {in_ + inEnd_, inCap_ - inEnd_};
}

void Conn::Received(std::size_t n) {
  inEnd_ += n;
  Process();
}

void Conn::ReceivedEof() {
  eof_ = true;
  // An unfinished request can never be completed now.
  closeAfter_ = true;
}

void Conn::Resume() { Process(); }

bool Conn::InRequest() const {
  if (in_ && inEnd_ > inBegin_) return true;
  return parser_ && served_ && !parser_->is_done();
}

bool Conn::InBody() const { return parser_ && parser_->is_header_done() && !parser_->is_done(); }

bool Conn::WantsInput() const { return !closeAfter_ && !(out_ && out_->pending >= limits_.maxQueuedOutput); }

bool Conn::HasOutput() const { return out_ && out_->pending > 0; }

std::size_t Conn::Output(iovec* iov, std::size_t max) const { return Output(iov, max, nullptr); }

std::size_t Conn::Output(iovec* iov, std::size_t max, FileOutput* file) const {
  if (!out_) return 0;
  std::size_t n = 0;
  for (std::size_t i = out_->seg; i < out_->segs.size() && n < max; ++i) {
    const Out::Seg& s = out_->segs[i];
    std::size_t skip = i == out_->seg ? out_->segOff : 0;
    if (file && s.fd >= 0) {
      file->fd = s.fd;
      file->offset = s.fileOff + static_cast<std::int64_t>(skip);
      file->len = s.len - skip;
      return n;
    }
    const char* base = s.ptr ? s.ptr : out_->bytes.data() + s.off;
    iov[n].iov_base = const_cast<char*>(base + skip);
    iov[n].iov_len = s.len - skip;
    ++n;
  }
  return n;
}

void Conn::Consumed(std::size_t n) {
  if (!out_) return;
  out_->pending -= std::min(n, out_->pending);
  while (n > 0 && out_->seg < out_->segs.size()) {
    std::size_t left = out_->segs[out_->seg].len - out_->segOff;
    if (n < left) {
      out_->segOff += n;
      return;
    }
    n -= left;
    ++out_->seg;
    out_->segOff = 0;
  }
  if (out_->seg >= out_->segs.size()) out_->Clear();
}

void Conn::Trim() {
  ThreadState& ts = State();
  if (in_ && inBegin_ == inEnd_) {
    if (inCap_ == kReadBufferSize) ts.readBuffers.Give(in_);
    else ::operator delete(in_);
    in_ = nullptr;
    inCap_ = inBegin_ = inEnd_ = 0;
  }
  if (out_ && out_->pending == 0) {
    ts.GiveOut(out_);
    out_ = nullptr;
  }
  if (parser_ && !InBody() && !(in_ && inEnd_ > inBegin_)) {
    parser_->~Parser();
    ts.parsers.Give(parser_);
    parser_ = nullptr;
  }
}

void Conn::Compact() {
  if (!in_) return;
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inBegin_ > 0) {
    std::memmove(in_, in_ + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
}

Conn::Out& Conn::TakeOutput() {
  if (!out_) out_ = State().TakeOut();
  return *out_;
}

void Conn::Process() {
  ThreadState& ts = State();
  stalled_ = false;
  while (!closeAfter_ && in_ && inEnd_ > inBegin_) {
    if (out_ && out_->pending >= limits_.maxQueuedOutput) {
      stalled_ = true;
      break;
    }
    bool handedOver = false;  // the parser has every byte of the header it will get
    if (!parser_) {
      HeaderScan scan = ScanHeader();
      if (scan == HeaderScan::kWait) break;
      if (scan == HeaderScan::kTooLarge) {
        Reject(431, "");
        break;
      }
      handedOver = true;
      parser_ = ::new (ts.parsers.Take()) Parser(ts.arena);
      parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
      parser_->body_limit(boost::none);
      parser_->eager(true);
      served_ = false;
    }
    beast::error_code ec;
    bool wasServed = served_;
    std::size_t used = parser_->put(boost::asio::const_buffer(in_ + inBegin_, inEnd_ - inBegin_), ec);
    inBegin_ += used;
    if (wasServed && (discarded_ += used) > limits_.maxDiscardBytes) {
      // A chunked body that goes on and on: not worth reading any further.
      closeAfter_ = true;
      break;
    }
    if (ec == bhttp::error::need_more) {
      // A header (or a first line) that is complete and still not one, such as a version too
      // short to read: the parser would wait for more, but nothing more can make it right.
      if (handedOver && !parser_->is_header_done()) {
        Reject(400, "");
        break;
      }
      if (parser_->is_header_done() && !served_) Serve();
      break;
    }
    if (ec) {
      // A body that goes wrong after its request was answered: that answer is the only one the
      // request gets, and a second one would be taken for the answer to the next request.
      if (served_) {
        closeAfter_ = true;
        break;
      }
      if (ec == bhttp::error::header_limit) Reject(431, "");
      else if (parser_->unsupportedTE) Reject(501, "Unsupported transfer encoding");
      else if (ec == bhttp::error::bad_version && NamesHttpVersion({in_ + inBegin_, inEnd_ - inBegin_})) Reject(505, "");
      else Reject(400, "");
      break;
    }
    if (parser_->is_header_done() && !served_) Serve();
    if (parser_->is_done()) FinishMessage();
  }
  Compact();
}

// A header goes to the parser only once it is all here: the parser copies what it reads into
// this thread's request arena, which the next request answered on this thread resets, so the
// first lines of a header read in parts would not keep until its end. A first line that is
// already no request line (no version, a bare LF) goes to the parser early, so that such a
// client is refused at once rather than at the read time limit; the parser keeps nothing of it.
//
// The header limit is kept here, on the whole header from the request line to the blank line:
// the parser applies its own limit to the request line and to the fields one after the other,
// which lets a header of up to twice the limit through.
Conn::HeaderScan Conn::ScanHeader() {
  std::string_view buffered(in_ + inBegin_, inEnd_ - inBegin_);
  const std::size_t scanned = std::min(headerScanned_, buffered.size());
  HeaderScan result = HeaderScan::kWait;
  std::size_t end = buffered.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (end != std::string_view::npos) {
    result = end + 4 > limits_.maxHeaderBytes ? HeaderScan::kTooLarge : HeaderScan::kReady;
  } else if (buffered.size() >= limits_.maxHeaderBytes) {
    result = HeaderScan::kTooLarge;
  } else if (!requestLineSeen_) {
    std::size_t eol = buffered.find('\n', scanned);
    if (eol != std::string_view::npos) {
      std::string_view line = buffered.substr(0, eol + 1);
      if (eol == 0 || line[eol - 1] != '\r' || !NamesHttpVersion(line)) result = HeaderScan::kBadLine;
      else requestLineSeen_ = true;
    }
  }
  if (result == HeaderScan::kWait) {
    headerScanned_ = buffered.size();
  } else {
    headerScanned_ = 0;
    requestLineSeen_ = false;
  }
  return result;
}

void Conn::FinishMessage() {
  parser_->~Parser();
  State().parsers.Give(parser_);
  parser_ = nullptr;
  served_ = false;
}

void Conn::Reject(int status, std::string_view reason) {
  Out& out = TakeOutput();
  std::string& b = out.bytes;
  (void)b;
  std::string body;
  body.reserve(64);
  AppendDecimal(body, static_cast<std::uint64_t>(status));
  body += ' ';
  body += StatusText(status);
  if (!reason.empty()) {
    body += ": ";
    body += reason;
  }
  std::string head = "HTTP/1.1 ";
  AppendDecimal(head, static_cast<std::uint64_t>(status));
  head += ' ';
  head += StatusText(status);
  head += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  AppendDecimal(head, body.size());
  head += "\r\n\r\n";
  out.Append(head);
  out.Append(body);
  closeAfter_ = true;
  State().arena.Reset();
}

void Conn::Serve() {
  served_ = true;
  ++answered_;
  ThreadState& ts = State();
  Arena& arena = ts.arena;
  Parser& p = *parser_;

  if (p.version / 10 != 1) return Reject(505, "");
  if (p.version >= 11 && p.hostCount == 0) return Reject(400, "missing required Host header");
  if (p.hostCount > 1) return Reject(400, "too many Host headers");
  URL* url = arena.New<URL>(arena.resource());
  if (!ParseTarget(p.target, *url)) return Reject(400, "invalid request target");

  if (!p.keep_alive()) closeAfter_ = true;
  if (!p.is_done()) {
    // The body is still on its way. Handlers never read it: a short rest is read and dropped
    // after the answer; a long one (or one the client waits to send until told to) is not worth
    // reading, so the connection closes after the answer.
    auto rest = p.content_length_remaining();
    if (p.expectContinue || (!p.chunked() && (!rest || *rest > limits_.maxDiscardBytes))) closeAfter_ = true;
    discarded_ = 0;
  }

  CancelState* cancel = arena.New<CancelState>();
  if (eof_) cancel->Cancel();
  Context ctx(arena, cancel);
  Request req(ctx, p.header, *url);
  req.method = p.method;
  req.target = p.target;
  req.versionMajor = p.version / 10;
  req.versionMinor = p.version % 10;

  Out& out = TakeOutput();
  ServerResponse w(out, req, arena, closeAfter_);
  if (p.method == "OPTIONS" && p.target == "*") {
    // Answered here: it asks about the server, not about any resource.
    w.Headers().Set("Content-Length", "0");
    w.Finish();
    arena.Reset();
    return;
  }

  Out::Mark mark = out.GetMark();
  try {
    handler_.Serve(w, req);
    w.Finish();
  } catch (const std::exception& e) {
    out.Rewind(mark);
    closeAfter_ = true;
    log::Raw("http: panic serving " + PeerText() + ": " + e.what());
  } catch (...) {
    out.Rewind(mark);
    closeAfter_ = true;
    log::Raw("http: panic serving " + PeerText() + ": unknown exception");
  }
  arena.Reset();
}

std::string Conn::PeerText() const {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (peer_.sin6_family == AF_INET6) {
    inet_ntop(AF_INET6, &peer_.sin6_addr, host, sizeof host);
    port = ntohs(peer_.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  if (peer_.sin6_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer_);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace platform::http

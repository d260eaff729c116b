// The buffering writer handed to handlers (see response_writer.h).
//
//   Add, Emit           body bytes: held until the commit, then straight to the output
//   Commit              the framing decided (framing.h) and the head written (head_writer.h),
//                       with a body that is copied anyway in the same room
//   Sniff               the Content-Type of a body that came without one
//   WriteBuffered       the held pieces, by reference where they may be

#include "platform/http/response_writer.h"

#include <algorithm>
#include <cstring>

#include "platform/http/known_header.h"
#include "platform/http/output_queue.h"
#include "platform/sniff/sniff.h"

namespace platform::http {

namespace {

// Bodies buffered before the header is committed; past this the answer goes out chunked.
constexpr std::size_t kCommitThreshold = 2048;

// The size line that opens a chunk of n bytes.
void AppendChunkSize(OutputQueue& out, std::size_t n) {
  char line[kMaxHexDigits + kCRLF.size()];
  Cursor c{line};
  c.Hex(n);
  c.Put("\r\n");
  out.Append({line, static_cast<std::size_t>(c.p - line)});
}

}  // namespace

ServerResponse::ServerResponse(OutputQueue& out, const Request& req, int version, Arena& arena, bool closing)
    : out_(out),
      version_(version),
      arena_(arena),
      close_(closing),
      header_(arena.resource()),
      isHead_(req.method == "HEAD") {}

void ServerResponse::WriteHeader(int status) {
  if (committed_ || status_ != 0) return;
  status_ = status;
}

bool ServerResponse::Flush() {
  if (!committed_) Commit(false);
  return true;
}

Error ServerResponse::WriteAndFlush(std::string_view bytes) {
  if (committed_ || bytes.empty()) {
    if (Error e = Add(bytes, false)) return e;
    Flush();
    return {};
  }
  // The commit copies the pieces into the output before this returns: no stop in the arena.
  AddPiece(bytes.data(), bytes.size(), false);
  buffered_ += bytes.size();
  Commit(false);
  return {};
}

bool ServerResponse::Finish() {
  if (!committed_) Commit(true);
  if (chunked_) out_.Append("0\r\n\r\n");
  // The peer waits for bytes that will never come; only closing tells it.
  const bool shortBody = declaredLength_ && written_ < *declaredLength_ && bodyAllowed_ && !isHead_;
  return close_ || shortBody;
}

void ServerResponse::GrowPieces() {
  Piece* grown = static_cast<Piece*>(arena_.Allocate(2 * pieceCap_ * sizeof(Piece), alignof(Piece)));
  std::copy(pieces_, pieces_ + pieceCount_, grown);
  pieces_ = grown;
  pieceCap_ *= 2;
}

Error ServerResponse::Add(std::string_view bytes, bool isStatic) {
  if (bytes.empty()) return {};
  if (!committed_) {
    // Bytes that force the commit go to the output from where they lie, the others wait in the
    // arena until then.
    const bool commitNow = buffered_ + bytes.size() > kCommitThreshold;
    const char* p = isStatic || commitNow ? bytes.data() : arena_.Copy(bytes).data();
    AddPiece(p, bytes.size(), isStatic);
    buffered_ += bytes.size();
    if (commitNow) Commit(false);
    return {};
  }
  return Emit(bytes, isStatic);
}

Error ServerResponse::Emit(std::string_view bytes, bool isStatic) {
  if (isHead_ || !bodyAllowed_) return {};
  if (declaredLength_) {
    if (written_ + bytes.size() > *declaredLength_) {
      static const Error tooLong = Error::New("http: wrote more than the declared Content-Length");
      return tooLong;
    }
  }
  written_ += bytes.size();
  if (chunked_) AppendChunkSize(out_, bytes.size());
  if (isStatic) out_.AppendStatic(bytes);
  else out_.Append(bytes);
  if (chunked_) out_.Append("\r\n");
  return {};
}

void ServerResponse::Commit(bool final) {
  committed_ = true;
  const int status = status_ ? status_ : 200;
  FrameContext ctx;
  ctx.buffered = buffered_;
  ctx.closing = close_;
  const Framing f = FrameAnswer(status, isHead_, version_, header_.fields(), final, ctx);
  bodyAllowed_ = f.bodyAllowed;
  chunked_ = f.chunked;
  declaredLength_ = f.length;
  close_ = f.close;
  if (f.dropLength) header_.Del(Name(KnownHeader::kContentLength));

  const std::string_view contentType = f.sniff ? Sniff() : std::string_view();
  const bool body = buffered_ > 0 && !isHead_ && bodyAllowed_;
  // A body that would be copied anyway is written in the same room as the head: one reservation
  // and one segment for the whole answer.
  const std::span<const Piece> held = pieces();
  const bool bodyInRoom = body && std::all_of(held.begin(), held.end(), [](const Piece& pc) {
                            return !pc.isStatic || pc.len < kCopyStaticBelow;
                          });
  const std::size_t bodyRoom = bodyInRoom ? buffered_ + (chunked_ ? kChunkFramingRoom : 0) : 0;
  const std::string_view line = StatusLine(status);
  char* const start = out_.Room(HeadRoom(line, contentType, header_.fields()) + bodyRoom);
  Cursor c{WriteHead(start, status, line, f, header_.fields(), contentType, buffered_)};
  if (bodyInRoom) {
    if (chunked_) {
      c.Hex(buffered_);
      c.Put("\r\n");
    }
    for (const Piece& pc : pieces()) c.Put(std::string_view(pc.ptr, pc.len));
    if (chunked_) c.Put("\r\n");
    written_ = buffered_;
  }
  out_.Queued(static_cast<std::size_t>(c.p - start));
  if (body && !bodyInRoom) WriteBuffered();
}

// The Content-Type for the first bytes of the buffered body.
std::string_view ServerResponse::Sniff() const {
  // Most answers come as one piece: their first bytes are read where they lie.
  if (pieceCount_ == 1 || pieces_[0].len >= sniff::kSniffLen)
    return sniff::DetectContentType({pieces_[0].ptr, pieces_[0].len});
  char head[sniff::kSniffLen];
  std::size_t n = 0;
  for (const Piece& pc : pieces()) {
    std::size_t take = std::min(pc.len, sizeof head - n);
    std::memcpy(head + n, pc.ptr, take);
    n += take;
    if (n == sizeof head) break;
  }
  return sniff::DetectContentType({head, n});
}

// The body pieces held back until the commit, as one chunk when chunked, where some go by
// reference.
void ServerResponse::WriteBuffered() {
  if (chunked_) AppendChunkSize(out_, buffered_);
  for (const Piece& pc : pieces()) {
    std::string_view s(pc.ptr, pc.len);
    if (pc.isStatic) out_.AppendStatic(s);
    else out_.Append(s);
  }
  written_ = buffered_;
  if (chunked_) out_.Append("\r\n");
}

}  // namespace platform::http

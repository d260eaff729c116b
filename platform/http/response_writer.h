#pragma once
// The server's side of the response writer: how an answer is framed, and the writer that turns
// a handler's status, headers and body into bytes on the connection's output queue.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/arena.h"
#include "platform/http/output_queue.h"
#include "platform/http/refusal.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

// What the connection knows beside the handler's answer.
struct FrameContext {
  std::size_t buffered = 0;  // body bytes the handler wrote before the commit
  // The connection closes after this answer in any case; so it does after every HTTP/1.0
  // request that did not ask to keep it.
  bool closing = false;
};

// How an answer goes out, decided once at the commit.
struct Framing {
  bool body = true;         // body bytes go out: the status allows a body and it is no HEAD
  bool bodyAllowed = true;  // the status allows a body
  bool dropLength = false;  // the handler's Content-Length is no number: it is removed
  bool addLength = false;   // "Content-Length: <buffered>" is added
  bool chunked = false;     // "Transfer-Encoding: chunked" is added and the body chunked
  bool sniff = false;       // a Content-Type is sniffed from the buffered body
  bool addDate = false;
  bool close = false;                   // the connection closes once the answer is written
  std::string_view connection;          // a Connection field the server writes in place of the handler's
  std::optional<std::uint64_t> length;  // the body length the answer declares
};

// The framing of an answer with status to a request of method and version (10 * major + minor)
// whose handler set fields; final: the handler returned before anything forced the commit.
Framing Frame(int status, std::string_view method, int version, std::span<const Header::Field> fields, bool final,
              const FrameContext& ctx);

// The answer to a request refused before any handler saw it: status, a plain-text body naming
// it (and reason, when given), and "Connection: close".
void AppendRefusal(OutputQueue& out, int status, std::string_view reason);
// The same for a cause of the refusal table.
void AppendRefusal(OutputQueue& out, Refusal cause);

// The response writer of one request. Before the commit, body pieces are kept in the request
// arena (static ones by reference); the commit writes the status line and headers into the
// connection's output and the pieces after them.
class ServerResponse final : public ResponseWriter {
 public:
  // version: the request's, as RequestHead has it; closing: the connection closes after this
  // answer whatever its framing.
  ServerResponse(OutputQueue& out, const Request& req, int version, Arena& arena, bool closing);

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override { return Add(bytes, false); }
  Error WriteStatic(std::string_view bytes) override { return Add(bytes, true); }
  bool Flush() override;
  Error WriteAndFlush(std::string_view bytes) override;
  // The handler returned: commits if it has not, and ends the body. Gives whether the
  // connection closes once this answer is written.
  [[nodiscard]] bool Finish();

 private:
  struct Piece {
    const char* ptr;
    std::size_t len;
    bool isStatic;
  };

  // The first pieces lie in the writer itself, which most answers never pass; more go to the
  // arena, where the list then moves as a whole.
  static constexpr std::size_t kInlinePieces = 4;
  void AddPiece(const char* ptr, std::size_t len, bool isStatic) {
    if (pieceCount_ == pieceCap_) GrowPieces();
    pieces_[pieceCount_++] = {ptr, len, isStatic};
  }
  void GrowPieces();
  std::span<const Piece> pieces() const { return {pieces_, pieceCount_}; }

  Error Add(std::string_view bytes, bool isStatic);
  Error Emit(std::string_view bytes, bool isStatic);
  void Commit(bool final);
  std::string_view Sniff() const;
  std::size_t HeadRoom(std::string_view line, std::string_view contentType) const;
  // Writes the head at at, in room of HeadRoom bytes, with line StatusLine(status); gives where it
  // ends.
  char* WriteHead(char* at, int status, std::string_view line, const Framing& f, std::string_view contentType);
  void WriteBuffered();

  OutputQueue& out_;
  const int version_;
  Arena& arena_;
  bool close_;  // the connection closes after this answer
  Header header_;
  Piece inlinePieces_[kInlinePieces];
  Piece* pieces_ = inlinePieces_;
  std::size_t pieceCount_ = 0;
  std::size_t pieceCap_ = kInlinePieces;
  bool isHead_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declaredLength_;
};

}  // namespace platform::http

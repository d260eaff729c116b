#pragma once
// The server's side of the response writer, in three parts:
//
//   framing.h         how an answer is framed (Frame), decided once at the commit
//   head_writer.h     its head: status line, checked fields, the fields the server adds; refusals
//   ServerResponse    the writer handed to handlers, buffering the body until the commit and
//                     turning status, headers and body into bytes on the output queue

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/arena.h"
#include "platform/http/framing.h"
#include "platform/http/head_writer.h"
#include "platform/http/output_queue.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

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
  // The status the answer has, or will have at its commit.
  int status() const { return status_ ? status_ : 200; }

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

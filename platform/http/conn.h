#pragma once
// One HTTP/1.x connection's protocol state, apart from any socket: bytes in, handlers run, bytes
// out. The session on its loop (session.h) only moves bytes and keeps time; fuzzers and tests
// drive a Conn directly.
//
//   ReadSpace() -> recv into it -> Received(n) -> [parse, run handlers, queue answers]
//   while HasOutput(): Output(iov) -> sendmsg -> Consumed(n)
//   CloseAfterOutput() once the queue is empty means: close the connection.
//
// Requests are parsed in the connection's read buffer, which is taken from a pool only while a
// request is partly read, so an idle connection holds no buffer. Everything one request needs
// lives in an arena of its own, taken from a pool when its parser starts and given back, reset,
// when its answer is queued.

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/limits.h"
#include "platform/http/output_queue.h"
#include "platform/http/parser.h"
#include "platform/http/refusal.h"

namespace platform::http {

class HeaderBudget;

class Conn {
 public:
  using FileOutput = http::FileOutput;

  // handler, limits and budget must outlive the connection. Header buffers larger than the
  // read buffer draw on budget, which every connection of a server shares (none: no budget).
  Conn(const Handler& handler, const Limits& limits, HeaderBudget* budget = nullptr);
  Conn(const Handler& handler, Limits&& limits, HeaderBudget* budget = nullptr) = delete;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetPeer(const sockaddr* addr, unsigned len);

  // Where the next bytes from the peer go; never empty unless the connection is closing.
  std::span<char> ReadSpace();
  // n bytes were read into ReadSpace(): parse and answer every complete request they finish.
  void Received(std::size_t n);
  // The peer closed its sending side.
  void ReceivedEof();
  // Goes on with requests already buffered, after output below the limit again.
  void Resume();

  // Bytes of an unfinished request are held (so the read time limit runs).
  bool InRequest() const;
  // Held input that has not been parsed yet because the output queue was full.
  bool HasPendingInput() const { return stalled_ && !closeAfter_; }
  // How many requests have been answered.
  std::uint64_t Answered() const { return answered_; }
  // How many requests have been read to their end; while InRequest(), a change means that the
  // bytes held now are those of a request that came after.
  std::uint64_t Finished() const;

  bool HasOutput() const;
  // Fills iov with the unwritten output; gives the count used.
  std::size_t Output(iovec* iov, std::size_t max) const;

  // Like Output, but stops where output from an in-memory file begins (see OutputQueue).
  std::size_t Output(iovec* iov, std::size_t max, FileOutput* file) const;
  void Consumed(std::size_t n);
  // Close once the output is written.
  bool CloseAfterOutput() const { return closeAfter_; }

  // Gives idle buffers back to the thread's pool.
  void Trim();

  // The server is stopping: requests already buffered, or received by the system (unread bytes
  // on the socket), are still answered; the answer after which none of those bytes is left
  // closes the connection.
  void Stop(std::size_t unread) {
    stopping_ = true;
    unreadAtStop_ = unread;
  }

 private:
  void Process();
  bool StartMessage();
  bool SkipEmptyLines();
  void Serve();
  // Answers with cause's refusal (refusal.h).
  void Reject(Refusal cause);
  // Whether the request being served lets the connection stay open after its answer.
  bool MayKeepAlive() const;
  // The connection closes once the output queued so far is written: the one place that says so.
  void EndAfterOutput() { closeAfter_ = true; }
  void FinishMessage();
  void Compact();
  bool InBody() const;
  OutputQueue& TakeOutput();
  void FreeInput();
  void FreeArena();
  std::string PeerText() const;

  const Handler& handler_;
  const Limits& limits_;
  HeaderBudget* const budget_;
  sockaddr_in6 peer_{};

  // Read buffer (pooled while idle) and the unparsed range in it.
  char* in_ = nullptr;
  std::size_t inCap_ = 0;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  HeaderScan scan_;
  std::size_t headLength_ = 0;  // of the message just started, as PutFirst takes it
  int emptyLines_ = 0;  // skipped before the request line now being read

  RequestParser* parser_ = nullptr;  // pooled while idle
  Arena* arena_ = nullptr;  // the current request's, until its answer is queued
  OutputQueue* out_ = nullptr;  // pooled while empty

  bool eof_ = false;
  bool stalled_ = false;
  std::uint64_t answered_ = 0;
  std::uint64_t discarded_ = 0;  // body bytes read after the answer was queued
  bool closeAfter_ = false;
  bool served_ = false;        // the current message's answer is queued
  bool stopping_ = false;
  std::size_t unreadAtStop_ = 0;  // of the bytes on the socket at the stop, those not read yet
};

}  // namespace platform::http

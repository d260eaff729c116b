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
struct LoopCounts;

class Conn {
 public:
  // handler, limits and budget must outlive the connection. Header buffers larger than the
  // read buffer draw on budget, which every connection of a server shares (none: no budget).
  // Answers and refusals are counted in counts when given.
  Conn(const Handler& handler, const Limits& limits, HeaderBudget* budget = nullptr, LoopCounts* counts = nullptr);
  Conn(const Handler& handler, Limits&& limits, HeaderBudget* budget = nullptr, LoopCounts* counts = nullptr) = delete;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetPeer(const sockaddr* addr, unsigned len);

  // Where the next bytes from the peer go; never empty unless the connection is closing.
  std::span<char> ReadSpace();
  // n bytes were read into ReadSpace(): parse and answer every complete request they finish.
  // Gives whether a request began in them that is still being read: its read limit runs from
  // now.
  bool Received(std::size_t n);
  // The peer closed its sending side.
  void ReceivedEof();
  // Goes on with requests already buffered, after output below the limit again; gives what
  // Received does.
  bool Resume();

  // Bytes of an unfinished request are held (so the read time limit runs).
  bool InRequest() const {
    if (in_ && inEnd_ > inBegin_) return true;
    const RequestParser* p = reader_.message();
    return p && served_ && !p->Done();
  }
  // Held input that has not been parsed yet because the output queue was full.
  bool HasPendingInput() const { return stalled_ && !closeAfter_; }
  // How many requests have been answered.
  std::uint64_t Answered() const { return answered_; }
  // How many requests have been read to their end; while InRequest(), a change means that the
  // bytes held now are those of a request that came after.
  // A request is answered as soon as its header is read, so the only answered request not yet
  // read to its end is one whose body is still coming.
  std::uint64_t Finished() const {
    const RequestParser* p = reader_.message();
    return answered_ - (served_ && p && !p->Done() ? 1 : 0);
  }

  bool HasOutput() const;
  // Fills iov with the unwritten output; gives the count used.
  std::size_t Output(iovec* iov, std::size_t max) const;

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
  // Whether the bytes held now are those of a request other than the one held after the call
  // before: its read limit runs from now. The first request counts as held from the
  // connection's start.
  bool RequestBegan() {
    if (!InRequest()) {
      timed_ = kNoRequest;
      return false;
    }
    const std::uint64_t current = Finished();
    if (current == 0 || current == timed_) return false;
    timed_ = current;
    return true;
  }
  std::string PeerText() const;

  const Handler& handler_;
  const Limits& limits_;
  HeaderBudget* const budget_;
  LoopCounts* const counts_;
  sockaddr_in6 peer_{};

  // Read buffer (pooled while idle) and the unparsed range in it.
  char* in_ = nullptr;
  std::size_t inCap_ = 0;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  // The message being read, with its parser (pooled while idle) and its arena (until its answer
  // is queued).
  RequestReader reader_;
  OutputQueue* out_ = nullptr;  // pooled while empty

  bool eof_ = false;
  bool stalled_ = false;
  std::uint64_t answered_ = 0;
  // Finished() when a request held was last seen to begin; none while no request is held.
  static constexpr std::uint64_t kNoRequest = ~std::uint64_t{0};
  std::uint64_t timed_ = kNoRequest;
  std::uint64_t discarded_ = 0;  // body bytes read after the answer was queued
  bool closeAfter_ = false;
  bool served_ = false;  // the current message's answer is queued
  bool stopping_ = false;
  std::size_t unreadAtStop_ = 0;  // of the bytes on the socket at the stop, those not read yet
};

}  // namespace platform::http

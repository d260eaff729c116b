// One connection's protocol state (see conn.h).
//
//   pools, FreeInput, ReadSpace   the read buffer: pooled, grown for a large head within budget
//   Received, Resume, Process     bytes to the reader (RequestReader::Feed), answers to the queue
//   Reject                        a refusal of the table in refusal.h
//   Serve, MayKeepAlive           a whole head: Host and target checked, the handler run, and
//                                 whether the connection stays open after the answer

#include "platform/http/conn.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/base/arena.h"
#include "platform/http/address.h"
#include "platform/http/counts.h"
#include "platform/http/header_budget.h"
#include "platform/http/host.h"
#include "platform/http/response_writer.h"
#include "platform/log/log.h"
#include "platform/pool/pool.h"

namespace platform::http {

namespace {

// Free buffers and output queues a pool keeps beyond each thread's own few.
constexpr std::size_t kPoolKeep = 64;
// An output queue whose copy area grew past this for one unusually large answer is freed rather
// than pooled, so its memory is not kept around.
constexpr std::size_t kMaxPooledOutputCapacity = 256 * 1024;
struct ReadBuffer {
  char bytes[kReadBufferSize];
};

Pool<ReadBuffer> readBuffers(kPoolKeep);
Pool<OutputQueue> outputQueues(kPoolKeep);

void FreeOutput(OutputQueue* out) {
  if (out->capacity() > kMaxPooledOutputCapacity) {
    delete out;
    return;
  }
  out->Clear();
  outputQueues.Put(out);
}

}  // namespace

Conn::Conn(const Handler& handler, const Limits& limits, HeaderBudget* budget, LoopCounts* counts)
    : handler_(handler), limits_(limits), budget_(budget), counts_(counts), reader_(limits.maxHeaderBytes) {}

Conn::~Conn() {
  if (in_) FreeInput();
  if (out_) FreeOutput(out_);
}

void Conn::SetPeer(const sockaddr* addr, unsigned len) {
  std::memset(&peer_, 0, sizeof peer_);
  std::memcpy(&peer_, addr, std::min<std::size_t>(len, sizeof peer_));
}

void Conn::FreeInput() {
  if (inCap_ == kReadBufferSize) {
    readBuffers.Put(reinterpret_cast<ReadBuffer*>(in_));
  } else {
    UnmapHeaderBuffer(in_, inCap_);
    // The large buffers went back to the system when they were unmapped; the end of a burst of
    // them is also when the allocator's heaps hold the most freed memory of other kinds.
    if (budget_ && budget_->Give(inCap_)) malloc_trim(0);
  }
  in_ = nullptr;
  inCap_ = inBegin_ = inEnd_ = 0;
}

std::span<char> Conn::ReadSpace() {
  if (closeAfter_) return {};
  if (!in_) {
    in_ = readBuffers.Get()->bytes;
    inCap_ = kReadBufferSize;
    inBegin_ = inEnd_ = 0;
  }
  if (inEnd_ == inCap_) Compact();
  if (inEnd_ == inCap_) {
    // A header larger than the buffer: grow it, up to the header limit and kHeaderBufferSlack
    // for the bytes that follow the header in the same read.
    std::size_t limit = limits_.maxHeaderBytes + kHeaderBufferSlack;
    if (inCap_ >= limit) return {};
    std::size_t cap = std::min(inCap_ * 2, limit);
    const bool standard = inCap_ == kReadBufferSize;
    const std::size_t charged = standard ? 0 : inCap_;
    if (budget_ && !budget_->TryTake(cap - charged, cap)) {
      Reject(Refusal::kHeaderBudgetSpent);
      return {};
    }
    // Compact left the bytes at the start of the buffer.
    char* bigger = standard ? MapHeaderBuffer(cap) : GrowHeaderBuffer(in_, inCap_, cap);
    if (!bigger) {
      if (budget_) budget_->Give(cap - charged);
      Reject(Refusal::kHeaderBufferRefused);
      return {};
    }
    if (standard) {
      std::memcpy(bigger, in_, inEnd_);
      readBuffers.Put(reinterpret_cast<ReadBuffer*>(in_));
    }
    in_ = bigger;
    inCap_ = cap;
  }
  return {in_ + inEnd_, inCap_ - inEnd_};
}

bool Conn::Received(std::size_t n) {
  inEnd_ += n;
  unreadAtStop_ -= std::min(unreadAtStop_, n);
  Process();
  return RequestBegan();
}

void Conn::ReceivedEof() {
  eof_ = true;
  // An unfinished request can never be completed now.
  EndAfterOutput();
}

bool Conn::Resume() {
  Process();
  return RequestBegan();
}

bool Conn::InBody() const {
  const RequestParser* p = reader_.message();
  return p && p->HeaderDone() && !p->Done();
}

bool Conn::HasOutput() const { return out_ && out_->pending() > 0; }

std::size_t Conn::Output(iovec* iov, std::size_t max) const { return out_ ? out_->Output(iov, max) : 0; }

void Conn::Consumed(std::size_t n) {
  if (out_) out_->Consumed(n);
}

void Conn::Trim() {
  if (in_ && inBegin_ == inEnd_) FreeInput();
  if (out_ && out_->pending() == 0) {
    FreeOutput(out_);
    out_ = nullptr;
  }
  if (reader_.message() && !InBody() && !(in_ && inEnd_ > inBegin_)) reader_.EndMessage();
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

OutputQueue& Conn::TakeOutput() {
  if (!out_) out_ = outputQueues.Get();
  return *out_;
}

void Conn::Process() {
  stalled_ = false;
  while (!closeAfter_ && in_ && inEnd_ > inBegin_) {
    if (out_ && out_->pending() >= limits_.maxQueuedOutput) {
      stalled_ = true;
      break;
    }
    const bool wasServed = served_;
    const RequestReader::Fed fed = reader_.Feed({in_ + inBegin_, inEnd_ - inBegin_});
    inBegin_ += fed.used;
    if (wasServed && (discarded_ += fed.used) > limits_.maxDiscardBytes) {
      // A chunked body that goes on and on: not worth reading any further.
      EndAfterOutput();
      break;
    }
    if (fed.refused) {
      // A body that goes wrong after its request was answered: that answer is the only one the
      // request gets, and a second one would be taken for the answer to the next request.
      if (served_) EndAfterOutput();
      else Reject(fed.cause);
      break;
    }
    if (fed.headDone && !served_) Serve();
    if (fed.wait) break;
    if (fed.done) FinishMessage();
  }
  Compact();
}

void Conn::FinishMessage() {
  reader_.EndMessage();
  served_ = false;
}

void Conn::Reject(Refusal cause) {
  if (counts_) counts_->refusals[static_cast<std::size_t>(cause)].Add();
  AppendRefusal(TakeOutput(), cause);
  if (Answer(cause).closes) EndAfterOutput();
  if (reader_.arena()) reader_.ReleaseArena();
  // Nothing more is read of a refused request: a large buffer goes back to the header budget
  // now, not when the connection has lingered to its end.
  if (in_ && inCap_ > kReadBufferSize) FreeInput();
}

void Conn::Serve() {
  served_ = true;
  ++answered_;
  Arena& arena = *reader_.arena();
  const RequestParser& message = *reader_.message();
  const RequestHead& head = message.head();

  if (head.version >= 11 && head.hostCount == 0) return Reject(Refusal::kMissingHost);
  if (head.hostCount > 1) return Reject(Refusal::kTooManyHosts);
  if (head.hostCount == 1 && !ValidHost(head.host)) return Reject(Refusal::kMalformedHost);
  URL* url = arena.New<URL>(arena.resource());
  if (!ParseTarget(head.target, *url)) return Reject(Refusal::kInvalidTarget);

  if (!message.Done()) discarded_ = 0;
  const bool closing = closeAfter_ || !MayKeepAlive();

  // Nothing outlives this call that could see the state: what the request's contexts derive
  // lives in the arena, which is released before it returns.
  CancelState cancel;
  if (eof_) cancel.Cancel();
  Context ctx(arena, &cancel);
  Request req(ctx, head.header, *url);
  req.method = head.method;
  req.target = head.target;
  req.version = head.version;

  OutputQueue& out = TakeOutput();
  ServerResponse w(out, req, head.version, arena, closing);
  if (head.method == "OPTIONS" && head.target == "*") {
    // Answered here: it asks about the server, not about any resource.
    w.Headers().Set("Content-Length", "0");
    if (w.Finish()) EndAfterOutput();
    reader_.ReleaseArena();
    return;
  }

  OutputQueue::Mark mark = out.GetMark();
  try {
    handler_.Serve(w, req);
    if (w.Finish()) EndAfterOutput();
    // Nothing of it has been written yet: what the queue holds past the mark is the answer.
    if (counts_) counts_->answers.Add(w.report.kind, w.status(), out.pending() - mark.pending, w.report.nanoseconds);
  } catch (const std::exception& e) {
    // Nothing of the broken answer goes out, and without it the client has no answer to wait for.
    out.Rewind(mark);
    EndAfterOutput();
    log::Raw("exception while serving " + PeerText() + ": " + e.what());
  } catch (...) {
    out.Rewind(mark);
    EndAfterOutput();
    log::Raw("exception of unknown type while serving " + PeerText());
  }
  reader_.ReleaseArena();
}

// What the request says of the connection before its answer is made; the answer's framing has
// the last word (ServerResponse::Finish).
bool Conn::MayKeepAlive() const {
  const RequestParser& message = *reader_.message();
  if (!message.KeepAlive()) return false;
  // While stopping, only a complete request followed by more bytes that came before the stop
  // keeps the connection open.
  if (stopping_ && unreadAtStop_ == 0 && !(message.Done() && inEnd_ > inBegin_)) return false;
  if (!message.Done()) {
    // The body is still on its way. Handlers never read it: a short rest is read and dropped
    // after the answer; a long one (or one the client waits to send until told to) is not worth
    // reading, so the connection closes after the answer.
    auto rest = message.BodyRemaining();
    if (message.head().expectContinue || (!message.Chunked() && (!rest || *rest > limits_.maxDiscardBytes)))
      return false;
  }
  return true;
}

std::string Conn::PeerText() const { return AddressText(reinterpret_cast<const sockaddr*>(&peer_)); }

}  // namespace platform::http

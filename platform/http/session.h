#pragma once
// One accepted socket on its connection loop: it moves the bytes between the socket and the
// connection's protocol state (Conn) and holds it to the time limits.
//
// The socket is registered once, edge-triggered, for input, output and the peer's half-close, and
// never modified afterwards: an event only says "look again". The session then reads until the
// socket has nothing more, answers, and writes the answers straight away; only a socket that
// cannot take the whole answer waits for writability. A read that fills less than its space has
// emptied the socket, so no read is spent on learning EAGAIN, and a wait costs no system call.
// A session that waits for its next request holds no buffer, only its record here.
//
// A request's read limit runs from its first byte (a connection's first request: from accept)
// to the end of its body; its answers' write limit runs from the turn that read its header (for
// requests held back while earlier answers were written: from the turn that takes them up).

#include <cstdint>

#include "platform/http/conn.h"
#include "platform/http/deadlines.h"
#include "platform/http/loop.h"

namespace platform::http {

class Server;

// Serves each socket a loop takes over as a Session of server's.
class Sessions final : public Serving {
 public:
  explicit Sessions(const Server& server) : server_(server) {}
  void Serve(Loop& loop, const Accepted& a) const override;

 private:
  const Server& server_;
};

class Session final : public Connection {
 public:
  Session(Loop& loop, const Accepted& a, const Server& server);
  ~Session() override;

  // Registers the socket; the first request's read limit runs from here. Whatever the peer sent
  // before the registration is reported by it, like anything that comes later.
  void Start();
  void OnEvent(std::uint32_t events) override;
  // Its deadline passed: closed at once.
  void Expire() override { Close(); }
  // The server stops. A session that writes goes on; one that waits for input looks at once at
  // what has come in, and closes if that is nothing (see AwaitInput).
  void Stop() override;

 private:
  // Where the session is in its life; it only ever moves down this list.
  enum class Phase : std::uint8_t {
    kServing,
    kStopping,   // the server stops: what was received is answered, then the session closes
    kGraced,     // stopping, and a new connection got its moment for a first request
    kLingering,  // half-closed: reading and dropping until the peer closes or kLinger passes
    kClosed,
  };
  // Which readiness makes the session go on; between events never kBusy.
  enum class Resume : std::uint8_t { kBusy, kOnInput, kOnOutput };

  void Drive();
  void AwaitInput();
  // Sends what it can; false when the loop must wait (for writability, or because it closed).
  bool WriteSome();
  void StopIdle();
  void Linger();
  void DrainLinger();
  // Into w's deadline list, with the deadline at, or counted from this turn.
  void Arm(Wait w, LoopClock::time_point at) { loop_.deadlines.Arm(*this, w, at); }
  void Arm(Wait w) { Arm(w, loop_.Deadline(w)); }
  void Disarm() { loop_.deadlines.Disarm(*this); }
  void Close();

  bool stopping() const { return phase_ >= Phase::kStopping; }

  Loop& loop_;
  Conn conn_;
  int fd_;
  Phase phase_ = Phase::kServing;
  Resume resume_ = Resume::kBusy;
  bool drained_ = false;                // the last read emptied the socket: wait for the next event
  bool peerDone_ = false;               // the peer half-closed or the socket failed: read until it says so
  LoopClock::time_point readDeadline_;  // of the request being read, or the next one
};

}  // namespace platform::http

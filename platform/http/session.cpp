// One socket's I/O (see session.h).
//
//   Sessions::Serve        a session for each socket the loop takes over
//   Start, OnEvent, Stop   what the loop calls
//   Drive                  read, answer, write until the socket makes it wait
//   AwaitInput, WriteSome  the two waits of a serving session, each under its time limit
//   StopIdle, Linger       the end: a half-close, then dropping input until the peer closes

#include "platform/http/session.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/http/counts.h"
#include "platform/http/server.h"

namespace platform::http {

namespace {

constexpr std::size_t kMaxIov = 64;

}  // namespace

void Sessions::Serve(Loop& loop, const Accepted& a) const {
  Session* s = new (std::nothrow) Session(loop, a, server_);
  if (s) s->Start();
  else ::close(a.fd);  // no memory for its record: the client sees the connection closed
}

Session::Session(Loop& loop, const Accepted& a, const Server& server)
    : loop_(loop), conn_(*server.options().handler, loop.limits, &server.headerBudget(), loop.counts), fd_(a.fd) {
  loop_.ConnectionBegan();
  if (loop.counts) loop.counts->accepted.Add();
  conn_.SetPeer(reinterpret_cast<const sockaddr*>(&a.peer), a.peerLen);
}

Session::~Session() {
  if (loop_.counts) loop_.counts->closed.Add();
  loop_.ConnectionEnded();
}

void Session::Start() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  readDeadline_ = loop_.Deadline(Wait::Read);
  Arm(Wait::Read, readDeadline_);
  drained_ = true;
  resume_ = Resume::kOnInput;
  if (!loop_.Watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this)) Close();
}

void Session::OnEvent(std::uint32_t events) {
  if (phase_ == Phase::kClosed) return;
  const bool in = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool out = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  // The peer's end of stream brings no further event: from now on a short read does not mean
  // the socket is empty, so reading goes on until it says end of stream.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
  if (in) drained_ = false;
  // An event for what the session does not wait for is only noted: output becomes possible
  // after every acknowledgement, and input that comes while an answer waits for room is read
  // once the answer is out.
  if ((resume_ == Resume::kOnInput && in) || (resume_ == Resume::kOnOutput && out)) {
    resume_ = Resume::kBusy;
    if (phase_ == Phase::kLingering) return DrainLinger();
    Drive();
  }
}

void Session::Stop() {
  if (stopping()) return;
  phase_ = Phase::kStopping;
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
  conn_.Stop(static_cast<std::size_t>(std::max(unread, 0)));
  if (resume_ != Resume::kOnInput) return;
  resume_ = Resume::kBusy;
  Drive();
}

void Session::Drive() {
  for (;;) {
    if (conn_.HasOutput()) {
      if (!WriteSome()) return;
      continue;
    }
    if (conn_.CloseAfterOutput()) return Linger();
    if (conn_.HasPendingInput()) {
      if (conn_.Resume()) readDeadline_ = loop_.Deadline(Wait::Read);
      if (conn_.HasOutput()) continue;
    }
    // While stopping, what came in since the last read is read before the session is taken for
    // idle.
    if (drained_ && !stopping()) return AwaitInput();
    std::span<char> space = conn_.ReadSpace();
    if (space.empty()) {
      // Refused for want of room, with an answer to send first.
      if (conn_.HasOutput()) continue;
      return Close();
    }
    ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      // A read that fills less than its space has emptied the socket: no read is spent on
      // learning EAGAIN, since the next bytes bring an event of their own.
      if (static_cast<std::size_t>(n) < space.size() && !peerDone_) drained_ = true;
      // A request still being read keeps its limit through every further read and through the
      // writing of its answer; the first request's began at accept.
      if (conn_.Received(static_cast<std::size_t>(n))) readDeadline_ = loop_.Deadline(Wait::Read);
      continue;
    }
    if (n == 0) {
      conn_.ReceivedEof();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AwaitInput();
    return Close();
  }
}

void Session::AwaitInput() {
  conn_.Trim();
  // Only a connection that was answered before waits for its next request under the idle
  // limit: a new one is held for its first request only as long as that may take to read.
  if (!conn_.InRequest() && (conn_.Answered() > 0 || stopping())) {
    if (stopping()) return StopIdle();
    Arm(Wait::Idle);
  } else if (wait != Wait::Read || deadline != readDeadline_) {
    // A request being read (or the first one) waits under its own read deadline, which is past
    // already when its answers took that long to write: the next tick closes it then.
    Arm(Wait::Read, readDeadline_);
  }
  drained_ = true;
  resume_ = Resume::kOnInput;
}

bool Session::WriteSome() {
  iovec iov[kMaxIov];
  for (;;) {
    const std::size_t count = conn_.Output(iov, kMaxIov);
    if (count == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      conn_.Consumed(static_cast<std::size_t>(n));
      if (!conn_.HasOutput()) {
        if (wait == Wait::Write) Disarm();
        return true;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Output is queued only by taking requests, in the same pass that then writes it until
      // it blocks: this turn read the headers that the write limit is counted from.
      if (wait != Wait::Write) Arm(Wait::Write);
      resume_ = Resume::kOnOutput;
      return false;
    }
    Close();
    return false;
  }
}

// Stopping with nothing to answer. A kept-alive connection closes now. A new one that has sent
// nothing yet gets kLinger for its first request, which its client sent, as a rule, right after
// connecting.
void Session::StopIdle() {
  if (conn_.Answered() == 0 && phase_ == Phase::kStopping) {
    phase_ = Phase::kGraced;
    Arm(Wait::Linger);
    drained_ = true;
    resume_ = Resume::kOnInput;
    return;
  }
  Linger();
}

// Half-closes and reads until the peer closes too (or kLinger passes), dropping input.
void Session::Linger() {
  if (phase_ != Phase::kLingering) {
    phase_ = Phase::kLingering;
    conn_.Trim();
    ::shutdown(fd_, SHUT_WR);
    Arm(Wait::Linger);
  }
  DrainLinger();
}

void Session::DrainLinger() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      resume_ = Resume::kOnInput;
      return;
    }
    return Close();
  }
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  resume_ = Resume::kBusy;
  Disarm();
  ::close(fd_);  // also takes it out of the epoll set
  loop_.DeleteLater(this);
}

}  // namespace platform::http

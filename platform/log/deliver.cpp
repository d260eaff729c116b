// Batches onto a stream that may be stalled, gone or closed (see deliver.h).
//
//   Target, State, Examine   what each stream is (socket, pipe, FIFO, anything else), found out once
//   PipeRoom, WriteRoom, Put one write, never blocking longer than the stream's kind allows
//   WriteOut, Recovered      a batch written in full, or until kStallWait says the reader stalled
//   LostLine, Piece, Settle  the owed rest of a cut line, the counts of lost lines, their report
//   Deliver, SetDeliveryFd   what output.cpp calls under its lock
//   SetStallWaitForTesting   a longer wait for tests whose reader a loaded machine may delay
//   OpenClosedStreams        /dev/null on a closed descriptor 0, 1 or 2 at start

#include "platform/log/deliver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "platform/log/log.h"

// How a stream is written without waiting on it for longer than kStallWait, on the descriptor
// as it was inherited: setting O_NONBLOCK on it would change it for every process that shares
// it, the shell included, and a descriptor of our own onto the same pipe would keep the pipe
// open for its reader after the stream was pointed elsewhere.
// - a socket (journald's stream, say) by send(2) with MSG_DONTWAIT;
// - a pipe by pwritev2(2) with RWF_NOWAIT;
// - a FIFO, which refuses RWF_NOWAIT, by no more than the pipe has room for now (what is unread
//   in it, against its size as it was when the stream was set), so that the write does not
//   block: a slot half filled at each end is counted as taken, and a pipe that polls writable
//   has room for PIPE_BUF at least;
// - anything else (a file, a terminal, /dev/null) as it is: it either takes the bytes or fails.
// A write that finds no room waits for room, kStallWait at most without progress. The way is
// found at the first write and again whenever the stream is set; a descriptor that is replaced
// underneath (dup2) is written the way its predecessor was, until that way fails on it.

namespace platform::log {
namespace {

enum class Way : std::uint8_t { Unknown, Plain, Socket, NoWait, Room };

struct Target {
  int fd;
  Way way = Way::Unknown;
  bool pipe = false;
  int pipeSize = 0;    // of a pipe, as it was when the stream was set
  bool known = false;  // dev and ino hold the stream's identity
  dev_t dev = 0;
  ino_t ino = 0;
  bool stalled = false;
  bool reportDue = false;  // standard output took lines again after a loss
  std::uint64_t lost = 0;
  int owedIn = 0;  // whose owed rest this stream shares: both streams on one pipe share one
};

// kStallWait unless a test set another; read only by a write that found no room.
constinit std::atomic<std::chrono::milliseconds::rep> stallWaitMs{kStallWait.count()};
std::chrono::milliseconds StallWait() { return std::chrono::milliseconds(stallWaitMs.load(std::memory_order_relaxed)); }

// Made on first use and never destroyed, so that lines written at exit still find it.
struct State {
  Target target[2] = {Target{2}, Target{1}};
  std::string owed[2];  // the rest of a line that a write stopped inside
  // Every line lost, also those told already; written under the streams' lock, read from anywhere.
  std::atomic<std::uint64_t> lostEver[2] = {0, 0};
};
State& state() {
  static State* s = new State;
  return *s;
}

void Examine(Target& t) {
  t.way = Way::Plain;
  t.pipe = false;
  t.known = false;
  struct stat st {};
  if (::fstat(t.fd, &st) != 0) return;  // closed: every write fails with EBADF and is counted
  t.known = true;
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    t.way = Way::Socket;
  } else if (S_ISFIFO(st.st_mode)) {
    t.pipe = true;
    t.pipeSize = std::max(::fcntl(t.fd, F_GETPIPE_SZ), 0);
    t.way = Way::NoWait;
  }
}

void Prepare(State& st) {
  if (st.target[0].way != Way::Unknown && st.target[1].way != Way::Unknown) return;
  for (Target& t : st.target)
    if (t.way == Way::Unknown) Examine(t);
  const Target& e = st.target[0];
  const Target& o = st.target[1];
  st.target[1].owedIn = e.known && o.known && e.dev == o.dev && e.ino == o.ino ? 0 : 1;
}

// What a pipe takes now without blocking, as far as this process's writes go.
std::size_t PipeRoom(int fd, int size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int unread = 0;
  if (size <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return 0;
  const std::size_t slots = static_cast<std::size_t>(size) / page;
  const std::size_t taken = (static_cast<std::size_t>(unread) + page - 1) / page + 1;
  if (slots > taken) return (slots - taken) * page;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) ? PIPE_BUF : 0;
}

ssize_t WriteRoom(int fd, int size, iovec* v, int count) {
  const std::size_t room = PipeRoom(fd, size);
  if (room == 0) {
    // Nothing fits, or the reader is gone: a write of nothing would not say which.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
      errno = EPIPE;
      return -1;
    }
    errno = EAGAIN;
    return -1;
  }
  iovec part[8];
  int n = 0;
  std::size_t left = room;
  for (int i = 0; i < count && n < 8 && left > 0; ++i) {
    part[n] = v[i];
    part[n].iov_len = std::min(part[n].iov_len, left);
    left -= part[n].iov_len;
    ++n;
  }
  return ::writev(fd, part, n);
}

ssize_t Put(Target& t, iovec* v, int count) {
  const int fd = t.fd;
  switch (t.way) {
    case Way::Socket: {
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) return n;
      t.way = Way::Plain;
      break;
    }
    case Way::NoWait: {
      const ssize_t n = ::pwritev2(fd, v, count, -1, RWF_NOWAIT);
      if (n >= 0 || errno != EOPNOTSUPP) return n;
      t.way = t.pipe ? Way::Room : Way::Plain;
      return Put(t, v, count);
    }
    case Way::Room: return WriteRoom(fd, t.pipeSize, v, count);
    case Way::Plain:
    case Way::Unknown: break;
  }
  return ::writev(fd, v, count);
}

// A stalled reader counts as reading again once a batch went in with half the pipe to spare,
// so a reader that takes a little now and then does not hold every loop up again each time.
bool Recovered(const Target& t) {
  if (!t.pipe) return true;
  int unread = 0;
  return t.pipeSize <= 0 || ::ioctl(t.fd, FIONREAD, &unread) != 0 || unread * 2 <= t.pipeSize;
}

// Writes the pieces in order; how many bytes went.
std::size_t WriteOut(Target& t, iovec* v, int count) {
  std::size_t done = 0;
  auto waited = std::chrono::steady_clock::duration::zero();
  while (count > 0 && v->iov_len == 0) ++v, --count;
  while (count > 0) {
    const ssize_t n = Put(t, v, count);
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      done += left;
      waited = {};
      while (count > 0 && left >= v->iov_len) {
        left -= v->iov_len;
        ++v, --count;
      }
      if (count > 0) {
        v->iov_base = static_cast<char*>(v->iov_base) + left;
        v->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !t.stalled && waited < StallWait()) {
      const auto start = std::chrono::steady_clock::now();
      pollfd p{t.fd, POLLOUT, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(StallWait() - waited);
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      waited += std::chrono::steady_clock::now() - start;
      if (ready != 0) continue;  // room, an error the write will tell, or EINTR
      t.stalled = true;
    }
    break;  // EPIPE, ENOSPC, EBADF, EIO, no room: the rest is not tried again
  }
  return done;
}

std::string LostLine(std::uint64_t count, std::string_view stream) {
  std::string line;
  line += TimeTextNow();
  line += ' ';
  const std::string n = std::to_string(count);
  AppendRecord(line, Level::Error, "log lines lost", {String("count", n), String("stream", stream)});
  return line;
}

// What goes to a stream, in order: the rest of a cut line, the reports of lines lost (on standard
// error, for either stream), then the batch.
enum class Kind { Owed, LostHere, LostOut, Lines };
struct Piece {
  std::string_view text;
  Kind kind;
  std::uint64_t reported = 0;
};

// After done bytes of the pieces (total in all) went to t: what is owed now, what was lost, and
// which reports of losses went.
void Settle(Target& t, Target& out, std::string& owed, std::span<const Piece> pieces, std::size_t done,
            std::size_t total) {
  if (done == total) {
    owed.clear();
    for (const Piece& p : pieces) {
      if (p.text.empty()) continue;
      if (p.kind == Kind::LostHere) t.lost -= p.reported;
      if (p.kind == Kind::LostOut) {
        out.lost -= p.reported;
        out.reportDue = false;
      }
    }
    return;
  }
  // Each piece ends with a line feed. A piece that began to go out is whole but for the rest
  // of the line the write stopped in, which is owed; the lines after it are lost. A report of
  // losses that did not begin is made again, with the count of then.
  std::string rest;
  std::size_t start = 0;
  for (const Piece& p : pieces) {
    const std::size_t len = p.text.size();
    const std::size_t went = done > start ? std::min(done - start, len) : 0;
    start += len;
    if (len == 0) continue;
    const bool begun = went > 0;
    std::size_t dropFrom = went;
    if (p.kind == Kind::Owed) {
      rest.assign(p.text.substr(went));
      continue;
    }
    if (begun && went < len && p.text[went - 1] != '\n') {
      const std::size_t nl = p.text.find('\n', went);
      const std::size_t end = nl == std::string_view::npos ? len : nl + 1;
      rest.append(p.text.substr(went, end - went));
      dropFrom = end;
    }
    if (p.kind == Kind::LostHere && begun) t.lost -= p.reported;
    if (p.kind == Kind::LostOut && begun) {
      out.lost -= p.reported;
      out.reportDue = false;
    }
    if (p.kind == Kind::Lines) {
      const std::string_view dropped = p.text.substr(dropFrom);
      const auto lines = static_cast<std::uint64_t>(std::count(dropped.begin(), dropped.end(), '\n'));
      t.lost += lines;
      std::atomic<std::uint64_t>& ever = state().lostEver[&t == &state().target[0] ? 0 : 1];
      ever.store(ever.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
    }
  }
  owed.swap(rest);
}

std::size_t WritePieces(Target& t, std::span<const Piece> pieces, std::size_t& total) {
  constexpr std::size_t kMaxPieces = 5;
  iovec v[kMaxPieces];
  std::size_t n = 0;
  total = 0;
  for (const Piece& p : pieces) {
    v[n++] = {const_cast<char*>(p.text.data()), p.text.size()};
    total += p.text.size();
  }
  return total == 0 ? 0 : WriteOut(t, v, static_cast<int>(n));
}

}  // namespace

void Deliver(Stream s, std::string_view a, std::string_view b) {
  State& st = state();
  Prepare(st);
  Target& t = st.target[Index(s)];
  Target& out = st.target[1];
  std::string& owed = st.owed[t.owedIn];
  std::size_t total = 0, done = 0;
  if (owed.empty() && t.lost == 0 && (s == Stream::Stdout || !out.reportDue || out.lost == 0)) {
    // Nearly every batch: nothing owed and no loss to tell, so the batch alone goes.
    const Piece pieces[] = {{a, Kind::Lines}, {b, Kind::Lines}};
    done = WritePieces(t, pieces, total);
    if (total == 0) return;
    if (done != total) Settle(t, out, owed, pieces, done, total);
  } else {
    std::string lostHere, lostOut;
    if (s == Stream::Stderr) {
      if (t.lost > 0) lostHere = LostLine(t.lost, "stderr");
      if (out.reportDue && out.lost > 0) lostOut = LostLine(out.lost, "stdout");
    }
    const Piece pieces[] = {{owed, Kind::Owed},
                            {lostHere, Kind::LostHere, t.lost},
                            {lostOut, Kind::LostOut, out.lost},
                            {a, Kind::Lines},
                            {b, Kind::Lines}};
    done = WritePieces(t, pieces, total);
    if (total == 0) return;
    Settle(t, out, owed, pieces, done, total);
  }
  const bool whole = done == total;
  if (whole && t.stalled && Recovered(t)) t.stalled = false;
  // Standard output took lines again after losing some: standard error says how many.
  if (s == Stream::Stdout && whole && t.lost > 0 && !t.reportDue) {
    t.reportDue = true;
    Deliver(Stream::Stderr, {}, {});
  }
}

std::uint64_t LinesLost(Stream s) { return state().lostEver[Index(s)].load(std::memory_order_relaxed); }

void SetDeliveryFd(Stream s, int fd) {
  State& st = state();
  Target& t = st.target[Index(s)];
  // Unknown again: the next write looks at it, and at whether the two streams now share. Lines
  // lost on the old descriptor are still told, on the new one.
  const std::uint64_t lost = t.lost;
  t = Target{fd};
  t.lost = lost;
  st.owed[Index(s)].clear();
}

void SetStallWaitForTesting(std::chrono::milliseconds wait) {
  stallWaitMs.store(wait.count(), std::memory_order_relaxed);
}

void OpenClosedStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, so this one. Without /dev/null (a bare sandbox), a descriptor
    // that refuses every write holds the number instead.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) got = ::open("/", O_PATH);
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace platform::log

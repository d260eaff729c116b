// Taking a listening socket handed over at start (see activation.h).
//
//   TakeVars, Positive     LISTEN_PID and LISTEN_FDS, read and removed
//   IntOption              what the descriptor is: a socket, listening, TCP
//   TakeHandedOverSocket   the checks in order, each refusal saying what is wrong

#include "platform/http/activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/http/address.h"

namespace platform::http {

namespace {

constexpr int kFirstFd = 3;

// The variables' values, read before they are removed.
struct Vars {
  bool hasPid = false;
  std::string pid;
  bool hasFds = false;
  std::string fds;
};

Vars TakeVars() {
  Vars v;
  if (const char* p = std::getenv("LISTEN_PID")) v.hasPid = true, v.pid = p;
  if (const char* f = std::getenv("LISTEN_FDS")) v.hasFds = true, v.fds = f;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return v;
}

// A positive decimal number of at most 18 digits, without sign or blanks, or -1.
long long Positive(const std::string& s) {
  unsigned long long n = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, n);
  if (s.size() > 18 || ec != std::errc() || p != end || n == 0) return -1;
  return static_cast<long long>(n);
}

Error Refuse(const std::string& what) { return Error::New("socket activation: " + what); }

int IntOption(int fd, int level, int name, bool* ok) {
  int value = 0;
  socklen_t len = sizeof value;
  *ok = ::getsockopt(fd, level, name, &value, &len) == 0;
  return value;
}

}  // namespace

Error TakeHandedOverSocket(HandedOverSocket* out) {
  *out = {};
  Vars v = TakeVars();
  if (!v.hasPid) return {};
  long long pid = Positive(v.pid);
  if (pid < 0) return Refuse("LISTEN_PID=" + v.pid + ": not a process ID");
  if (pid != ::getpid()) return {};
  if (!v.hasFds) return Refuse("LISTEN_FDS not set: exactly one listening socket expected");
  if (v.fds != "1") return Refuse("LISTEN_FDS=" + v.fds + ": exactly one listening socket expected");

  const std::string fdName = "descriptor " + std::to_string(kFirstFd);
  struct stat st {};
  if (::fstat(kFirstFd, &st) != 0) return Refuse(fdName + ": " + std::strerror(errno));
  if (!S_ISSOCK(st.st_mode)) return Refuse(fdName + ": not a socket");
  bool ok = false;
  int domain = IntOption(kFirstFd, SOL_SOCKET, SO_DOMAIN, &ok);
  int type = ok ? IntOption(kFirstFd, SOL_SOCKET, SO_TYPE, &ok) : 0;
  int protocol = ok ? IntOption(kFirstFd, SOL_SOCKET, SO_PROTOCOL, &ok) : 0;
  if (!ok || (domain != AF_INET && domain != AF_INET6) || type != SOCK_STREAM || protocol != IPPROTO_TCP)
    return Refuse(fdName + ": not a TCP socket");
  int listening = IntOption(kFirstFd, SOL_SOCKET, SO_ACCEPTCONN, &ok);
  if (!ok || !listening) return Refuse(fdName + ": a TCP socket that is not listening");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(kFirstFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Refuse(fdName + ": " + std::strerror(errno));
  // Not for the children this process might start.
  ::fcntl(kFirstFd, F_SETFD, FD_CLOEXEC);
  out->fd = kFirstFd;
  out->addr = AddressText(reinterpret_cast<const sockaddr*>(&ss));
  return {};
}

}  // namespace platform::http

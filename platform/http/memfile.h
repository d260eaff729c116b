#pragma once
// Static bodies sent with sendfile(2) from a file instead of being copied into the socket by
// sendmsg: past a few dozen kilobytes, that copy costs more than all the rest of the request, while
// sendfile hands the kernel the file's pages. The file is the executable's own, where compiled-in
// bytes lie in it, else an in-memory file (memfd) made for them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

// How a compiled-in body goes out, by the size of the part sent (a whole file or a range). Each
// of the kernel's ways was measured per size on loopback, with and without the HTTP work around
// it (bench/README.md, "Large bodies"): one sendmsg of the head and the body by reference costs
// less CPU than a sendfile below about 8 KiB and the same up to 16 KiB; from 24 KiB on, sendfile
// from a regular file costs 10-40 % less, and less than sendfile from a memfd, than TCP_CORK in
// place of MSG_MORE, or than a splice from a pipe that holds the body (a system call more).
//   below kCopyStaticBelow   copied into the output's own bytes: one iovec beats two
//   below kSendfileMin       by reference, in the same sendmsg as the head
//   from kSendfileMin        the head by sendmsg with MSG_MORE, the body by sendfile
inline constexpr std::size_t kCopyStaticBelow = 512;
inline constexpr std::size_t kSendfileMin = 16 * 1024;
// The page the kernel takes a file's bytes in; every compiled-in body starts on one.
inline constexpr std::size_t kFilePage = 4096;

// Finds or makes a file holding bytes, which must stay valid and unchanged for the life of the
// process (a compiled-in file). From then on, WriteStatic of bytes or of any part of them at
// least kSendfileMin long goes out by sendfile. For start-up, before serving; a second call for
// the same bytes does nothing. False when no file could be made: those bytes are then copied.
bool ServeFromMemoryFile(std::string_view bytes);

struct MemoryFile {
  int fd = -1;  // -1: no file holds the part
  std::int64_t offset = 0;
};

// The in-memory file that holds part, and where in it. Lock-free.
MemoryFile FindMemoryFile(std::string_view part);

}  // namespace platform::http

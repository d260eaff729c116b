#pragma once
// Static bodies sent with sendfile(2) from a file instead of being copied into the socket by
// sendmsg: past a few dozen kilobytes, that copy costs more than all the rest of the request, while
// sendfile hands the kernel the file's pages. The file is the executable's own, where compiled-in
// bytes lie in it, else an in-memory file (memfd) made for them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

// How a compiled-in body goes out, by the size of the part sent (a whole file or a range), chosen
// by answers per second with the server's cores full (bench/README.md, "Large bodies"; 2 server
// cores, 64 and 512 connections, wrk on 4 others). Ranges of the script from offset 0, answers/s
// by sendfile over answers/s by reference, at 64 / 512 connections:
//   8 KiB 0.86 / 0.87   16 KiB 0.94 / 0.93   20 KiB - / 0.97   24 KiB 1.01 / 1.00   32 KiB 1.15 / 1.10
// Whole pictures (64 connections; 1 MB and 4 MB with the server on one core): sendfile from the
// executable 90k / 44k / 6.9k / 2.3k answers/s at 64 KB / 256 KB / 1 MB / 4 MB, by reference
// 68k / 20k / 4.9k / 0.9k; the bare loop's sendfile from a memfd, splice from a pipe that holds
// the body and MSG_ZEROCOPY (which loopback copies all the same) were all below sendfile from a
// regular file. Page-aligned bodies are what makes it so: from inside a page sendfile went at 0.7
// of that rate, so a part that starts inside one sends the bytes up to the next boundary by
// reference.
//   below kCopyStaticBelow   copied into the output's own bytes: one iovec beats two
//   below kSendfileMin       by reference, in the same sendmsg as the head
//   from kSendfileMin        the head by sendmsg with MSG_MORE, the body by sendfile
inline constexpr std::size_t kCopyStaticBelow = 512;
inline constexpr std::size_t kSendfileMin = 24 * 1024;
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

#pragma once
// How an answer goes out, decided once at the commit from its status, the request and the
// handler's fields: the body's length or chunking, the fields the server adds, and whether the
// connection closes after it.
//
//   FrameContext  what the connection knows beside the handler's answer
//   Framing       the decision
//   FrameAnswer   the decision, for a request known to be HEAD or not; Frame, by its method
//
// The decision is inline here, as the writer's commit, which runs it for every answer, needs it.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/known_header.h"

namespace platform::http {

// What the connection knows beside the handler's answer.
struct FrameContext {
  std::size_t buffered = 0;  // body bytes the handler wrote before the commit
  // The connection closes after this answer in any case; so it does after every HTTP/1.0
  // request that did not ask to keep it.
  bool closing = false;
};

// How an answer goes out, decided once at the commit.
struct Framing {
  bool body = true;         // body bytes go out: the status allows a body and it is no HEAD
  bool bodyAllowed = true;  // the status allows a body
  bool dropLength = false;  // the handler's Content-Length is no number: it is removed
  bool addLength = false;   // "Content-Length: <buffered>" is added
  bool chunked = false;     // "Transfer-Encoding: chunked" is added and the body chunked
  bool sniff = false;       // a Content-Type is sniffed from the buffered body
  bool addDate = false;
  bool close = false;                   // the connection closes once the answer is written
  std::string_view connection;          // a Connection field the server writes in place of the handler's
  std::optional<std::uint64_t> length;  // the body length the answer declares
};

// The framing of an answer with status to a request, HEAD or not, of version (10 * major +
// minor) whose handler set fields; final: the handler returned before anything forced the commit.
[[gnu::always_inline]] inline Framing FrameAnswer(int status, bool isHead, int version,
                                                  std::span<const Header::Field> fields, bool final,
                                                  const FrameContext& ctx) {
  Framing f;
  f.bodyAllowed = !(status >= 100 && status <= 199) && status != 204 && status != 304;
  f.body = f.bodyAllowed && !isHead;

  // One pass over the handler's fields for everything the framing depends on; each look-up
  // takes the first field of its name, as Header::Get does.
  std::string_view cl, connectionField;
  bool hasType = false, hasDate = false, seenLength = false, seenConnection = false;
  for (const Header::Field& h : fields) {
    switch (Recognize(h.name)) {
      case KnownHeader::kDate: hasDate = true; break;
      case KnownHeader::kConnection:
        if (!seenConnection) seenConnection = true, connectionField = h.value;
        break;
      case KnownHeader::kContentType: hasType = true; break;
      case KnownHeader::kContentLength:
        if (!seenLength) seenLength = true, cl = h.value;
        break;
      default: break;
    }
  }
  bool hasLength = !cl.empty();
  if (hasLength) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) f.length = v;
    else f.dropLength = true, hasLength = false;
  }
  f.sniff = !hasType && f.bodyAllowed && ctx.buffered > 0;
  f.addDate = !hasDate;

  f.close = ctx.closing;
  if (final && !hasLength && f.bodyAllowed && (!isHead || ctx.buffered > 0)) {
    f.addLength = true;
    f.length = ctx.buffered;
  }
  if (!final && !hasLength && f.body) {
    if (version >= 11) f.chunked = true;
    else f.close = true;  // HTTP/1.0: the body ends where the connection does
  }
  const bool handlerCloses = HasToken(connectionField, "close");
  if (handlerCloses) f.close = true;

  if (version < 11) {
    if (!f.close && (isHead || f.length || !f.bodyAllowed)) f.connection = "keep-alive";
    else f.close = true;
  } else if (f.close && !handlerCloses) {
    f.connection = "close";
  }
  return f;
}

// The same for a request of method.
inline Framing Frame(int status, std::string_view method, int version, std::span<const Header::Field> fields,
                     bool final, const FrameContext& ctx) {
  return FrameAnswer(status, method == "HEAD", version, fields, final, ctx);
}

}  // namespace platform::http

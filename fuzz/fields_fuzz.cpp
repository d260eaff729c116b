// The field reader held to Beast: for every head the field reader takes, Beast, reading the same
// bytes on its own, takes them too and reads the same method, target, version and fields (names
// and values, in order), the same Host and Expect, the same keep-alive decision and the same
// framing of the body, and uses as many bytes.
//
// Input: the bytes of a request, with CRLF CRLF added when they do not end in it (the field
// reader is only ever given bytes that do); its head ends at the first empty line, and what
// follows is a body or the next request.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/http/parser.h"

namespace platform::http {

// Reaches into a parser the way RequestReader does.
struct ReaderProbe {
  // The field reader first, and Beast only for what it leaves (the connection's way).
  static std::size_t Fast(RequestParser* p, std::span<char> bytes, RequestParser::Status& status) {
    return p->PutFirst(bytes, RequestParser::kHeadNotScanned, status);
  }
  // Beast alone, on a parser that has read nothing yet.
  static std::size_t Beast(RequestParser* p, std::string_view bytes, RequestParser::Status& status) {
    return p->Put(bytes, status);
  }
  // Whether the field reader read the head (Beast then saw a brief of it, or nothing at all).
  static bool Took(const RequestParser* p) { return p->alone_ || p->fieldsRead_; }
};

}  // namespace platform::http

namespace {

namespace http = platform::http;
using Status = http::RequestParser::Status;

// Heads far below the limit: the limit is the head scan's, not the readers'.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

[[noreturn]] void Disagree(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "the field reader and Beast disagree on %s: \"%.*s\" against \"%.*s\"\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

void Same(const char* what, std::string_view a, std::string_view b) {
  if (a != b) Disagree(what, a, b);
}
void Same(const char* what, std::uint64_t a, std::uint64_t b) {
  if (a != b) Disagree(what, std::to_string(a), std::to_string(b));
}

std::string Remaining(std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : "none"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string fast(reinterpret_cast<const char*>(data), size);
  if (!std::string_view(fast).ends_with("\r\n\r\n")) fast += "\r\n\r\n";
  if (fast.size() > kMaxHeaderBytes) return 0;

  platform::Arena fastArena, beastArena;
  http::RequestParser* a = http::RequestParser::New(fastArena, kMaxHeaderBytes);
  Status fastStatus;
  const std::size_t fastUsed = http::ReaderProbe::Fast(a, fast, fastStatus);
  if (fastStatus == Status::kScanFirst || !http::ReaderProbe::Took(a)) {
    http::RequestParser::Free(a);
    return 0;
  }
  // The field reader may have lowered a later minor version to 1.1 in place, which Beast would
  // refuse; it reads the bytes as the field reader left them.
  const std::string beast = fast;
  http::RequestParser* b = http::RequestParser::New(beastArena, kMaxHeaderBytes);
  Status beastStatus;
  const std::size_t beastUsed = http::ReaderProbe::Beast(b, beast, beastStatus);

  // Whether Beast waits for more of a body or has read what there is of it is all one to the
  // reader, which has given it every byte: only a refusal, and its cause, must be the same.
  const auto outcome = [](Status s) { return static_cast<std::uint64_t>(s == Status::kNeedMore ? Status::kOk : s); };
  Same("the status", outcome(fastStatus), outcome(beastStatus));
  Same("the bytes used", fastUsed, beastUsed);
  if (fastStatus == Status::kOk || fastStatus == Status::kNeedMore) {
    const http::RequestHead& x = a->head();
    const http::RequestHead& y = b->head();
    Same("the method", x.method, y.method);
    Same("the target", x.target, y.target);
    Same("the version", static_cast<std::uint64_t>(x.version), static_cast<std::uint64_t>(y.version));
    Same("the number of fields", x.header.fields().size(), y.header.fields().size());
    for (std::size_t i = 0; i < x.header.fields().size(); ++i) {
      Same("a field's name", x.header.fields()[i].name, y.header.fields()[i].name);
      Same("a field's value", x.header.fields()[i].value, y.header.fields()[i].value);
    }
    Same("the number of Host fields", static_cast<std::uint64_t>(x.hostCount), static_cast<std::uint64_t>(y.hostCount));
    Same("the host", x.host, y.host);
    Same("Expect: 100-continue", x.expectContinue, y.expectContinue);
    Same("whether the head is done", a->HeaderDone(), b->HeaderDone());
    Same("whether the message is done", a->Done(), b->Done());
    Same("keep-alive", a->KeepAlive(), b->KeepAlive());
    Same("chunked", a->Chunked(), b->Chunked());
    // Asked only of a message still being read: of one without a body, Beast knows no length
    // (there is none) where the field reader says 0, and the connection asks neither.
    if (!a->Done()) Same("the body's length", Remaining(a->BodyRemaining()), Remaining(b->BodyRemaining()));
  }
  http::RequestParser::Free(a);
  http::RequestParser::Free(b);
  return 0;
}

#pragma once
// Every way the server refuses a request before any handler sees it, in one table: the status,
// the reason the answer's body names beside the status text, and whether the connection closes.
//
//   Refusal         the causes, one name each
//   RefusalAnswer   what a cause is answered with
//   Answer(cause)   its entry
//
// Conn answers a refusal with AppendRefusal (response_writer.h) and nothing else; a refusal
// writes no log line of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

enum class Refusal : std::uint8_t {
  kMalformed,            // a request line or field that is none, or a body that breaks its framing
  kHeadUnreadable,       // a head that ended and still is no head, such as a version too short
  kHeaderTooLarge,       // past Limits::maxHeaderBytes
  kHeaderBudgetSpent,    // larger header buffers hold all of HeaderBudget
  kHeaderBufferRefused,  // the system gives no memory for a larger header buffer
  kTransferEncoding,     // a transfer coding other than chunked: the body's end is unknown
  kVersion,              // an HTTP version other than 1.x
  kMissingHost,          // HTTP/1.1 without Host
  kTooManyHosts,
  kMalformedHost,
  kInvalidTarget,
};

struct RefusalAnswer {
  int status;
  std::string_view reason;  // empty: the body names the status alone
  // Whether the connection closes after the answer. Going on would take knowing where the
  // refused request ends, which no cause here does.
  bool closes;
};

inline constexpr std::array<RefusalAnswer, 11> kRefusalAnswers = {{
    {400, "", true},                               // kMalformed
    {400, "", true},                               // kHeadUnreadable
    {431, "", true},                               // kHeaderTooLarge
    {431, "", true},                               // kHeaderBudgetSpent
    {431, "", true},                               // kHeaderBufferRefused
    {501, "Unsupported transfer encoding", true},  // kTransferEncoding
    {505, "", true},                               // kVersion
    {400, "missing required Host header", true},   // kMissingHost
    {400, "too many Host headers", true},          // kTooManyHosts
    {400, "malformed Host header", true},          // kMalformedHost
    {400, "invalid request target", true},         // kInvalidTarget
}};
static_assert(kRefusalAnswers.size() == static_cast<std::size_t>(Refusal::kInvalidTarget) + 1);

constexpr const RefusalAnswer& Answer(Refusal cause) { return kRefusalAnswers[static_cast<std::size_t>(cause)]; }

// The longest reason of the table: refusal answers are sized from it.
inline constexpr std::size_t kLongestRefusalReason = [] {
  std::size_t n = 0;
  for (const RefusalAnswer& a : kRefusalAnswers) n = a.reason.size() > n ? a.reason.size() : n;
  return n;
}();

}  // namespace platform::http

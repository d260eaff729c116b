#pragma once
// The server's counts in the text format that Prometheus scrapes (version 0.0.4): for each family
// a "# HELP" and a "# TYPE" line, then its samples, one a line.
//
//   quillmoor_requests_total{kind,code}          counter    answers of the site
//   quillmoor_request_duration_seconds{kind}     histogram  how long the handlers took
//   quillmoor_response_bytes_total{kind}         counter    bytes of answers, heads and bodies
//   quillmoor_connections_open                   gauge
//   quillmoor_connections_accepted_total         counter
//   quillmoor_refusals_total{cause}              counter    requests refused before a handler ran
//   quillmoor_timeouts_total{limit}              counter    connections closed by a time limit
//   quillmoor_log_lines_lost_total{stream}       counter
//   quillmoor_loops                              gauge      event loops serving
//   process_*                                    the process, as client libraries name them:
//                                                CPU, descriptors open and their limit, resident
//                                                and virtual memory, start time

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/counts.h"
#include "platform/metrics/process.h"

namespace platform::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The label of each refusal cause, in the order of the refusal table.
inline constexpr std::array<std::string_view, http::kRefusalAnswers.size()> kRefusalCauses = {
    "malformed",         "head_unreadable", "header_too_large", "header_budget_spent", "header_buffer_refused",
    "transfer_encoding", "version",         "missing_host",     "too_many_hosts",      "malformed_host",
    "invalid_target",
};
// A cause added to the table without a label would leave an empty one here.
static_assert([] {
  for (std::string_view name : kRefusalCauses)
    if (name.empty()) return false;
  return true;
}());

struct Readings {
  http::CountsSnapshot counts;
  ProcessStats process;
  std::uint64_t linesLostStderr = 0;
  std::uint64_t linesLostStdout = 0;
};

// The exposition of r. kinds names the kinds of answers by their number (AnswerReport::kind);
// the families by kind have a series for each name, and an answer of a kind beyond them is
// shown under its number.
std::string Exposition(const Readings& r, std::span<const std::string_view> kinds);

}  // namespace platform::metrics

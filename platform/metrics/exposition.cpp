// The text exposition (see exposition.h).

#include "platform/metrics/exposition.h"

#include <charconv>

namespace platform::metrics {

namespace {

// The bucket bounds as the "le" labels give them, in seconds.
constexpr std::array<std::string_view, http::kDurationBounds.size()> kBoundLabels = {
    "1e-05", "2.5e-05", "5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025",
    "0.005", "0.01",    "0.025", "0.05",   "0.1",     "0.25",   "0.5",   "1",
};

// Gathers the whole text in one string, in call order. Nothing here checks that order: the caller
// announces a family and then writes all its samples before the next family, as the format wants a
// family's lines together.
class Out {
 public:
  // The help text goes in as given, so it must hold no line break or backslash, which the format
  // would want escaped.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // name{labels} value; labels already in "key=\"value\"" form, or empty.
  template <class Value>
  void Sample(std::string_view name, std::string_view labels, Value value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.push_back(' ');
    // The result's error code needs no check: a 64-bit integer takes at most 20 characters and the
    // shortest form of a double at most 24, so 32 always suffice.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    text_.append(buf, r.ptr);
    text_.push_back('\n');
  }
  // A family of one sample without labels.
  template <class Value>
  void Single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  // Nanoseconds as seconds, exactly.
  void Seconds(std::string_view name, std::string_view labels, std::uint64_t ns) {
    // The remainder is below a billion, so it has at most nine digits and the padding count cannot
    // go below zero. The zeros keep the place value: 2000020001 ns leaves 20001, padded to
    // 000020001, and gives 2.000020001; unpadded it would read 2.20001.
    std::string frac = std::to_string(ns % 1'000'000'000);
    frac.insert(0, 9 - frac.size(), '0');
    text_.append(name).append("{").append(labels).append("} ");
    text_.append(std::to_string(ns / 1'000'000'000)).append(".").append(frac).append("\n");
  }
  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The value is not escaped: it must hold no quote, backslash or line break.
std::string Label(std::string_view key, std::string_view value) {
  std::string s;
  s.append(key).append("=\"").append(value).append("\"");
  return s;
}

std::string KindName(std::span<const std::string_view> kinds, std::size_t k) {
  return k < kinds.size() ? std::string(kinds[k]) : std::to_string(k);
}

}  // namespace

std::string Exposition(const Readings& r, std::span<const std::string_view> kinds) {
  const http::CountsSnapshot& c = r.counts;
  Out out;

  out.Family("quillmoor_requests_total", "counter", "Answers of the site, by kind and status.");
  // A status of 0 has no code to show and goes out as code="other".
  for (const auto& a : c.answers)
    out.Sample("quillmoor_requests_total",
               Label("kind", KindName(kinds, a.kind)) + "," +
                   Label("code", a.status ? std::to_string(a.status) : std::string("other")),
               a.count);

  // Every named kind has its series, and a kind beyond the names once it has an answer.
  auto shown = [&](std::size_t k) {
    if (k < kinds.size()) return true;
    std::uint64_t n = 0;
    // The sum takes in the last bucket too, so a kind whose answers were all slower than the
    // largest bound is still shown.
    for (std::uint64_t b : c.kinds[k].buckets) n += b;
    return n > 0;
  };
  out.Family("quillmoor_request_duration_seconds", "histogram",
             "How long the site's handlers took for an answer, as the request log measures it.");
  for (std::size_t k = 0; k < http::kAnswerKinds; ++k) {
    if (!shown(k)) continue;
    const std::string kind = Label("kind", KindName(kinds, k));
    // The buckets count each answer once, while the format wants every "le" series to include the
    // faster ones, hence the running sum. Answers of 10000 ns, 10001 ns and 2 s give 1 at 1e-05, 2
    // from 2.5e-05 up to 1, and 3 at +Inf.
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < kBoundLabels.size(); ++b) {
      below += c.kinds[k].buckets[b];
      out.Sample("quillmoor_request_duration_seconds_bucket", kind + "," + Label("le", kBoundLabels[b]), below);
    }
    // The last bucket holds what is past every bound and has no label of its own. With it added,
    // the same total serves as +Inf and as the count, which the format requires to be equal.
    below += c.kinds[k].buckets.back();
    out.Sample("quillmoor_request_duration_seconds_bucket", kind + "," + Label("le", "+Inf"), below);
    out.Seconds("quillmoor_request_duration_seconds_sum", kind, c.kinds[k].nanoseconds);
    out.Sample("quillmoor_request_duration_seconds_count", kind, below);
  }

  out.Family("quillmoor_response_bytes_total", "counter", "Bytes of the site's answers, heads and bodies.");
  // The same test as for the durations, so both families list the same kinds.
  for (std::size_t k = 0; k < http::kAnswerKinds; ++k)
    if (shown(k)) out.Sample("quillmoor_response_bytes_total", Label("kind", KindName(kinds, k)), c.kinds[k].bytes);

  out.Single("quillmoor_connections_open", "gauge", "Connections held now.", c.open);
  out.Single("quillmoor_connections_accepted_total", "counter", "Connections accepted.", c.accepted);

  out.Family("quillmoor_refusals_total", "counter", "Requests refused before a handler ran, by cause.");
  // Label and count are matched by index alone: the two arrays must keep the same order, or counts
  // appear under the wrong cause.
  for (std::size_t i = 0; i < kRefusalCauses.size(); ++i)
    out.Sample("quillmoor_refusals_total", Label("cause", kRefusalCauses[i]), c.refusals[i]);

  out.Family("quillmoor_timeouts_total", "counter", "Connections closed by a time limit, by limit.");
  // The linger is left out: it ends a connection the server had already decided to close, which
  // no limit cut short. The loop counts it all the same, as it counts every wait alike.
  for (auto [w, name] : {std::pair{http::Wait::Read, "read"}, {http::Wait::Write, "write"}, {http::Wait::Idle, "idle"}})
    out.Sample("quillmoor_timeouts_total", Label("limit", name), c.timeouts[static_cast<std::size_t>(w)]);

  out.Family("quillmoor_log_lines_lost_total", "counter", "Log lines dropped while a stream took none.");
  out.Sample("quillmoor_log_lines_lost_total", Label("stream", "stderr"), r.linesLostStderr);
  out.Sample("quillmoor_log_lines_lost_total", Label("stream", "stdout"), r.linesLostStdout);

  out.Single("quillmoor_loops", "gauge", "Event loops serving.", c.loops);

  const ProcessStats& p = r.process;
  out.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpuSeconds);
  out.Single("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  out.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             p.startTimeSeconds);
  return out.Take();
}

}  // namespace platform::metrics

#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace platform::metrics {
namespace {

constexpr std::array<std::string_view, 2> kKinds = {"other", "page"};

// Readings of two loops' records: their sums are what the text shows.
Readings TwoLoops() {
  http::ServerCounts counts;
  http::LoopCounts& a = counts.AddLoop();
  http::LoopCounts& b = counts.AddLoop();
  a.answers.Add(1, 200, 1000, 10'000);       // on the first bound: its bucket
  b.answers.Add(1, 200, 500, 10'001);        // past it: the next
  b.answers.Add(1, 404, 20, 2'000'000'000);  // past every bound
  b.answers.Add(3, 302, 7, 1);               // a kind without a name
  a.refusals[static_cast<std::size_t>(http::Refusal::kMalformedHost)].Add();
  b.Timeout(http::Wait::Idle);
  b.Timeout(http::Wait::Linger);  // the closing wait is no limit: not shown
  a.accepted.Add(3);
  a.closed.Add(1);
  b.accepted.Add(2);
  counts.SetLoops(2);
  Readings r;
  r.counts = counts.Snapshot();
  r.linesLostStdout = 4;
  r.process.residentBytes = 5 << 20;
  r.process.cpuSeconds = 1.25;
  r.process.maxFds = 1024;
  return r;
}

TEST(Exposition, SumsTheLoopsIntoEachFamily) {
  const std::string text = Exposition(TwoLoops(), kKinds);
  for (std::string_view line : {
           "quillmoor_requests_total{kind=\"page\",code=\"200\"} 2\n",
           "quillmoor_requests_total{kind=\"page\",code=\"404\"} 1\n",
           "quillmoor_requests_total{kind=\"3\",code=\"302\"} 1\n",
           "quillmoor_request_duration_seconds_bucket{kind=\"page\",le=\"1e-05\"} 1\n",
           "quillmoor_request_duration_seconds_bucket{kind=\"page\",le=\"2.5e-05\"} 2\n",
           "quillmoor_request_duration_seconds_bucket{kind=\"page\",le=\"1\"} 2\n",
           "quillmoor_request_duration_seconds_bucket{kind=\"page\",le=\"+Inf\"} 3\n",
           "quillmoor_request_duration_seconds_sum{kind=\"page\"} 2.000020001\n",
           "quillmoor_request_duration_seconds_count{kind=\"page\"} 3\n",
           "quillmoor_request_duration_seconds_count{kind=\"other\"} 0\n",
           "quillmoor_request_duration_seconds_count{kind=\"3\"} 1\n",
           "quillmoor_response_bytes_total{kind=\"page\"} 1520\n",
           "quillmoor_response_bytes_total{kind=\"other\"} 0\n",
           "quillmoor_connections_open 4\n",
           "quillmoor_connections_accepted_total 5\n",
           "quillmoor_refusals_total{cause=\"malformed_host\"} 1\n",
           "quillmoor_refusals_total{cause=\"malformed\"} 0\n",
           "quillmoor_timeouts_total{limit=\"idle\"} 1\n",
           "quillmoor_timeouts_total{limit=\"read\"} 0\n",
           "quillmoor_log_lines_lost_total{stream=\"stdout\"} 4\n",
           "quillmoor_loops 2\n",
           "process_resident_memory_bytes 5242880\n",
           "process_cpu_seconds_total 1.25\n",
           "process_max_fds 1024\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("linger"), std::string::npos);
  // Kinds without a name and without answers have no series.
  EXPECT_EQ(text.find("kind=\"2\""), std::string::npos);
}

// Every family is announced once, by HELP and then TYPE, before its first sample, and every
// sample belongs to the family announced last.
TEST(Exposition, EachFamilyHasHelpAndTypeBeforeItsSamples) {
  const std::string text = Exposition(TwoLoops(), kKinds);
  std::string family;
  std::size_t families = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    if (line.starts_with("# HELP ")) {
      const std::string_view name = line.substr(7, line.find(' ', 7) - 7);
      ASSERT_TRUE(rest.starts_with("# TYPE " + std::string(name) + " ")) << line;
      family = name;
      ++families;
      continue;
    }
    if (line.starts_with("# TYPE ")) continue;
    ASSERT_FALSE(family.empty()) << line;
    EXPECT_TRUE(line.starts_with(family)) << line << " after the family " << family;
  }
  EXPECT_EQ(families, 15u);
}

}  // namespace
}  // namespace platform::metrics

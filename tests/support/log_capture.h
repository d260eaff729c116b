#pragma once
// The log lines written while a LogCapture lives, each line as a string, for tests that check
// what is logged. Lines may come from any thread.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/output.h"

namespace platform::logtest {

class LogCapture {
 public:
  // Whether a line keeps its leading date and time.
  enum class Stamp { kDrop, kKeep };

  // With level, logs from that level on while it lives, and from Info on afterwards.
  explicit LogCapture(std::optional<log::Level> level = std::nullopt, Stamp stamp = Stamp::kDrop)
      : resetLevel_(level.has_value()) {
    if (level) log::SetLevel(*level);
    log::SetOutputForTesting([this, stamp](std::string_view line) {
      constexpr std::size_t kStampLength = sizeof("2026/12/21 14:03:07 ") - 1;
      if (stamp == Stamp::kDrop) line.remove_prefix(std::min(kStampLength, line.size()));
      std::lock_guard<std::mutex> g(mu_);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetOutputForTesting(nullptr);
    if (resetLevel_) log::SetLevel(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of the lines so far, safe while other threads still log.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines;
  }

  // The lines so far; read it once no other thread logs.
  std::vector<std::string> lines;

 private:
  const bool resetLevel_;
  std::mutex mu_;
};

}  // namespace platform::logtest

// The loops' records and their sums (see counts.h).

#include "platform/http/counts.h"

#include <algorithm>

namespace platform::http {

void AnswerCounts::ForEachStatus(const std::function<void(std::size_t, int, std::uint64_t)>& fn) const {
  for (const Slot& s : slots_) {
    // Acquire: the first count went in before the key was published.
    const std::uint32_t key = s.key.load(std::memory_order_acquire);
    if (key != 0) fn((key >> 16) - 1, static_cast<int>(key & 0xffff), s.count.Read());
  }
}

LoopCounts& ServerCounts::AddLoop() {
  std::lock_guard lock(mu_);
  loops_.push_back(std::make_unique<LoopCounts>());
  return *loops_.back();
}

CountsSnapshot ServerCounts::Snapshot() const {
  CountsSnapshot s;
  std::lock_guard lock(mu_);
  for (const auto& loop : loops_) {
    const AnswerCounts& a = loop->answers;
    a.ForEachStatus([&](std::size_t kind, int status, std::uint64_t n) {
      auto same = [&](const CountsSnapshot::Answer& e) { return e.kind == kind && e.status == status; };
      if (auto it = std::find_if(s.answers.begin(), s.answers.end(), same); it != s.answers.end()) it->count += n;
      else s.answers.push_back({kind, status, n});
    });
    for (std::size_t k = 0; k < kAnswerKinds; ++k) {
      const KindCounts& from = a.kind(k);
      CountsSnapshot::Kind& to = s.kinds[k];
      for (std::size_t b = 0; b < to.buckets.size(); ++b) to.buckets[b] += from.buckets[b].Read();
      to.nanoseconds += from.nanoseconds.Read();
      to.bytes += from.bytes.Read();
    }
    for (std::size_t c = 0; c < s.refusals.size(); ++c) s.refusals[c] += loop->refusals[c].Read();
    for (std::size_t w = 0; w < s.timeouts.size(); ++w) s.timeouts[w] += loop->timeouts[w].Read();
    // Closed first: a connection is counted as taken up before it is counted as closed, so that
    // read after it (with acquire) the connections taken up are never fewer.
    const std::uint64_t closed = loop->closed.Read();
    const std::uint64_t accepted = loop->accepted.Read();
    s.accepted += accepted;
    s.open += accepted - closed;
  }
  std::sort(s.answers.begin(), s.answers.end(),
            [](const auto& x, const auto& y) { return x.kind != y.kind ? x.kind < y.kind : x.status < y.status; });
  s.loops = serving_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace platform::http

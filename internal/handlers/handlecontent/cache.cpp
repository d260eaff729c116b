#include "internal/handlers/handlecontent/cache.h"

namespace handlecontent {

AnswerCache::AnswerCache(std::size_t slots) : size_(slots), slots_(new std::atomic<const std::string*>[slots]) {
  for (std::size_t i = 0; i < slots; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

AnswerCache::~AnswerCache() {
  for (std::size_t i = 0; i < size_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

const std::string* AnswerCache::Put(std::size_t slot, std::string bytes) {
  auto* mine = new std::string(std::move(bytes));
  const std::string* held = nullptr;
  // Two first requests at once both render; the one that comes second keeps the first's bytes,
  // which are the same, and drops its own.
  if (slots_[slot].compare_exchange_strong(held, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return mine;
  delete mine;
  return held;
}

}  // namespace handlecontent

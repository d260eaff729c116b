#pragma once
// The answers of the content pages, each rendered on its first request and kept for the life of
// the process. A page, its templates and the languages are the build's, so the bytes of a page
// in one language and form are the same on every request: later requests send them as they lie,
// which costs what sending a compiled-in file costs.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/writer.h"

namespace handlecontent {

class AnswerCache {
 public:
  explicit AnswerCache(std::size_t slots);
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The bytes kept in slot, or null before the first render. Safe on any thread.
  const std::string* Get(std::size_t slot) const { return slots_[slot].load(std::memory_order_acquire); }
  // Keeps bytes in slot unless another thread was first; gives the bytes the slot holds.
  const std::string* Put(std::size_t slot, std::string bytes);

 private:
  std::size_t size_;
  std::unique_ptr<std::atomic<const std::string*>[]> slots_;
};

// A writer that appends to a text: where a page is rendered to be kept.
class TextWriter final : public platform::http::Writer {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  platform::Error Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace handlecontent

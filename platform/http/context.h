#pragma once
// The request context: an immutable chain of key/value entries. Deriving a context puts one
// entry in front of the chain; only holders of the derived context see it. A lookup finds the
// innermost entry whose key has the same kind and the same value.
//
// Entries live in the request's arena, so deriving allocates nothing from the heap.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/base/error.h"

namespace platform::http {

// The kind of a key or of a value: one static object per kind, compared by address.
struct Kind {
  const char* name;  // shown when a context is described, e.g. "templer::ctxKey", "translation service"
};

// A context key: a kind and either an integer or a text value. Two keys are equal only when
// kind and value are both equal, so packages cannot collide by picking the same text.
struct Key {
  const Kind* kind = nullptr;
  std::int64_t number = 0;
  std::string_view text;

  static constexpr Key Int(const Kind& k, std::int64_t n) { return Key{&k, n, {}}; }
  static constexpr Key Text(const Kind& k, std::string_view t) { return Key{&k, 0, t}; }
  bool operator==(const Key& o) const { return kind == o.kind && number == o.number && text == o.text; }
};

// A context value: a text, or a reference to an object of some kind. Readers ask for the kind
// they expect; a value of another kind reads as absent.
class Value {
 public:
  Value() = default;
  static Value Text(std::string_view t) {
    Value v;
    v.kind_ = &kTextKind;
    v.text_ = t;
    return v;
  }
  template <class T>
  static Value Ref(const Kind& k, T* p) {
    Value v;
    v.kind_ = &k;
    v.ptr_ = const_cast<void*>(static_cast<const void*>(p));
    return v;
  }

  std::optional<std::string_view> AsText() const {
    if (kind_ != &kTextKind) return std::nullopt;
    return text_;
  }
  template <class T>
  T* AsRef(const Kind& k) const {
    return kind_ == &k ? static_cast<T*>(ptr_) : nullptr;
  }
  const Kind* kind() const { return kind_; }

  static const Kind kTextKind;

 private:
  const Kind* kind_ = nullptr;
  void* ptr_ = nullptr;
  std::string_view text_;
};

// Set by the server when the client of a request has gone away.
class CancelState {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

class Context {
 public:
  // The root context of a request (or of a test): entries derived from it live in arena.
  explicit Context(Arena& arena, const CancelState* cancel = nullptr) : arena_(&arena), cancel_(cancel) {}

  // A context with one more entry in front; this one is unchanged. Inline, as Lookup: a
  // request derives a few, and the call would cost as much as the arena's allocation.
  Context With(Key key, Value value) const;
  // The innermost entry's value for key, or nullptr. Inline: a page asks for a handful of keys,
  // each known where it is asked, so the comparison folds to the parts the key has.
  const Value* Lookup(const Key& key) const {
    for (const Node* n = head_; n; n = n->parent)
      if (n->key == key) return &n->value;
    return nullptr;
  }

  // The context's error: ContextCanceled() once the client has gone, else no error.
  Error Err() const {
    if (cancel_ && cancel_->Cancelled()) return ContextCanceled();
    return {};
  }
  static const Error& ContextCanceled();

  // A readable description, innermost entry last: each entry's key kind and key, and its text or,
  // for a reference, the kind of what it refers to, e.g.
  //   cancellable context with templer::ctxKey 0 = /de/asdf; translate::contextKey language = de
  std::string Describe() const;

  Arena& arena() const { return *arena_; }

 private:
  struct Node {
    Key key;
    Value value;
    const Node* parent;
  };
  Arena* arena_;
  const CancelState* cancel_;
  const Node* head_ = nullptr;
};

inline Context Context::With(Key key, Value value) const {
  Context c = *this;
  c.head_ = arena_->New<Node>(Node{key, value, head_});
  return c;
}

}  // namespace platform::http

#include "platform/http/context.h"

#include <vector>

namespace platform::http {

const Kind Value::kTextKind{"string"};

Context Context::With(Key key, Value value) const {
  Context c = *this;
  c.head_ = arena_->New<Node>(Node{key, value, head_});
  return c;
}

const Value* Context::Lookup(const Key& key) const {
  for (const Node* n = head_; n; n = n->parent)
    if (n->key == key) return &n->value;
  return nullptr;
}

const Error& Context::ContextCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

Error Context::Err() const {
  if (cancel_ && cancel_->Cancelled()) return ContextCanceled();
  return {};
}

std::string Context::Describe() const {
  std::vector<const Node*> nodes;
  for (const Node* n = head_; n; n = n->parent) nodes.push_back(n);
  std::string out = cancel_ ? "context.Background.WithCancel" : "context.Background";
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const Node& n = **it;
    out += ".WithValue(";
    out += n.key.kind ? n.key.kind->name : "?";
    out += '(';
    if (n.key.text.data()) out += n.key.text; else out += std::to_string(n.key.number);
    out += "), ";
    if (auto t = n.value.AsText()) out += *t;
    else out += n.value.kind() ? n.value.kind()->name : "<nil>";
    out += ')';
  }
  return out;
}

}  // namespace platform::http

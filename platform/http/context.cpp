// The request context's chain (see context.h): cancellation and Describe.

#include "platform/http/context.h"

#include <vector>

namespace platform::http {

const Kind Value::kTextKind{"text"};

const Error& Context::ContextCanceled() {
  // Built on the first call and then shared; initialisation of a local static is thread-safe.
  static const Error e = Error::New("request cancelled: the client closed the connection");
  return e;
}

std::string Context::Describe() const {
  std::vector<const Node*> nodes;
  // The chain runs from the innermost entry outwards, so the nodes are collected here and printed
  // in reverse.
  for (const Node* n = head_; n; n = n->parent) nodes.push_back(n);
  std::string out = cancel_ ? "cancellable context" : "context";
  if (nodes.empty()) return out + " without entries";
  out += " with ";
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const Node& n = **it;
    if (it != nodes.rbegin()) out += "; ";
    out += n.key.kind ? n.key.kind->name : "unnamed key";
    out += ' ';
    // Tests the pointer, not the length: Key::Int leaves text with null data, while a text key
    // that is empty but not null still prints as text.
    if (n.key.text.data()) out += n.key.text;
    else out += std::to_string(n.key.number);
    out += " = ";
    if (auto t = n.value.AsText()) out += *t;
    else out += n.value.kind() ? n.value.kind()->name : "nothing";
  }
  return out;
}

}  // namespace platform::http

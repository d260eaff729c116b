#include "web/html/component.h"

namespace html {
namespace {

using platform::http::Context;

// One per request, in the request's arena, shared by every context derived from the one that
// carries it: a template that takes its children clears them for all of them.
struct RenderState {
  const Component* children = nullptr;
};

constexpr platform::http::Kind renderStateKeyKind{"html::renderStateKey"};
constexpr platform::http::Kind renderStateKind{"render state"};
constexpr platform::http::Key renderStateKey = platform::http::Key::Int(renderStateKeyKind, 0);

struct WithState {
  Context ctx;
  RenderState* state;
};

WithState ensureState(const Context& ctx) {
  if (const platform::http::Value* v = ctx.Lookup(renderStateKey))
    if (auto* s = v->AsRef<RenderState>(renderStateKind)) return {ctx, s};
  auto* s = ctx.arena().New<RenderState>();
  return {ctx.With(renderStateKey, platform::http::Value::Ref(renderStateKind, s)), s};
}

}  // namespace

const Component& Empty() {
  static const EmptyComponent empty;
  return empty;
}

TakenChildren TakeChildren(const Context& ctx) {
  auto [c, state] = ensureState(ctx);
  const Component* children = state->children;
  state->children = nullptr;
  return {c, children ? *children : Empty()};
}

Context AttachChildren(const Context& ctx, const Component& children) {
  auto [c, state] = ensureState(ctx);
  state->children = &children;
  return c;
}

}  // namespace html

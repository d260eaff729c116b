#pragma once
// The component contract and the passing of children from one component into the next.

#include <string_view>

#include "platform/base/error.h"
#include "platform/http/context.h"
#include "platform/http/writer.h"

namespace html {

// Writes its whole markup into w on every call; building one writes nothing. A component holds
// only its parameters and is never changed after it is built, so it may render on any thread.
class Component {
 public:
  virtual ~Component() = default;
  virtual platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const = 0;
};

// Writes nothing and never fails: what a component gets when no children were attached for it.
class EmptyComponent final : public Component {
 public:
  platform::Error render(const platform::http::Context&, platform::http::Writer&) const override { return {}; }
};
const Component& Empty();

struct TakenChildren {
  platform::http::Context ctx;  // use this one from now on: it carries the render state
  const Component& children;    // the empty component when none were waiting
};

namespace detail {
// One per request, in the request's arena, shared by every context derived from the one that
// carries it: a template that takes its children clears them for all of them.
struct RenderState {
  const Component* children = nullptr;
};
inline constexpr platform::http::Kind renderStateKeyKind{"html::renderStateKey"};
inline constexpr platform::http::Kind renderStateKind{"render state"};
inline constexpr platform::http::Key renderStateKey = platform::http::Key::Int(renderStateKeyKind, 0);

struct WithState {
  platform::http::Context ctx;
  RenderState* state;
};
// ctx and its render state, made (in a derived context) when ctx has none.
WithState NewState(const platform::http::Context& ctx);
// Inline, as the lookups it makes: every template of every page asks, and finds the state.
inline WithState EnsureState(const platform::http::Context& ctx) {
  if (const platform::http::Value* v = ctx.Lookup(renderStateKey))
    if (auto* s = v->AsRef<RenderState>(renderStateKind)) return {ctx, s};
  return NewState(ctx);
}
}  // namespace detail

// Reads and clears the children waiting in the request's render state, making the state first
// when the context has none. Every template takes its children before it writes anything, so
// components nested inside it never see them.
inline TakenChildren TakeChildren(const platform::http::Context& ctx) {
  auto [c, state] = detail::EnsureState(ctx);
  const Component* children = state->children;
  state->children = nullptr;
  return {c, children ? *children : Empty()};
}

// Sets children as the component that the next component to render will take, and returns the
// context that carries the render state. children is held by reference: it must stay alive until
// the component that takes it has rendered.
inline platform::http::Context AttachChildren(const platform::http::Context& ctx, const Component& children) {
  auto [c, state] = detail::EnsureState(ctx);
  state->children = &children;
  return c;
}

}  // namespace html

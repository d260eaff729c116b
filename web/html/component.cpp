/*
 * Supplies the shared empty component and makes a request's render state in its arena, carried by
 * a derived context.
 */
#include "web/html/component.h"

namespace html {

const Component& Empty() {
  static const EmptyComponent empty;
  return empty;
}

namespace detail {

WithState NewState(const platform::http::Context& ctx) {
  auto* s = ctx.arena().New<RenderState>();
  return {ctx.With(renderStateKey, platform::http::Value::Ref(renderStateKind, s)), s};
}

}  // namespace detail
}  // namespace html

/*
 * Checks the text Context::Describe gives for chains built with With. Each derived context shares
 * its parent's nodes in one arena, so the arena, the cancel state and the referenced object must
 * outlive the contexts in the table.
 */
#include "platform/http/context.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

constexpr Kind pathKind{"site::pathKey"};
constexpr Kind serviceKind{"translation service"};
constexpr Key pathKey = Key::Int(pathKind, 0);
constexpr Key languageKey = Key::Text(pathKind, "language");

TEST(Context, DescribesItsEntriesOutermostFirst) {
  Arena arena;
  CancelState cancel;
  int service = 0;
  const Context plain(arena);
  const Context cancellable(arena, &cancel);
  // The language key is entered twice. Describe lists both entries, the reference by its kind's
  // name and the text by its content, whereas Lookup would find only the inner "de".
  const Context full = cancellable.With(pathKey, Value::Text("/de/a b"))
                           .With(languageKey, Value::Ref(serviceKind, &service))
                           .With(languageKey, Value::Text("de"));
  const struct {
    Context ctx;
    const char* want;
  } cases[] = {
      {plain, "context without entries"},
      {cancellable, "cancellable context without entries"},
      {plain.With(pathKey, Value::Text("/de/asdf")), "context with site::pathKey 0 = /de/asdf"},
      {full,
       "cancellable context with site::pathKey 0 = /de/a b; site::pathKey language = translation service; "
       "site::pathKey language = de"},
      {plain.With(Key{}, Value()), "context with unnamed key 0 = nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx.Describe(), c.want);
}

}  // namespace
}  // namespace platform::http

/*
 * Checks how a path is moved under a language, how segments are joined and cleaned, and what is
 * read from a context that lacks its values. The fixture builds an empty context on an arena and a
 * service beside it; a test takes withService() for the full context or root for the bare one.
 * Captured log lines count as part of the result.
 */
#include "internal/components/translate/context.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/translate/resource.h"
#include "platform/base/bytes.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace translate {
namespace {

namespace http = platform::http;
using List = std::vector<std::string_view>;
using platform::logtest::LogCapture;

class ContextTest : public ::testing::Test {
 protected:
  http::Context withService() const {
    return root.With(translationServiceKey, http::Value::Ref(serviceKind, service.get()))
        .With(languageKey, http::Value::Text("de"));
  }

  platform::Arena arena;
  // Built on the arena, so it must stay declared after it: members are initialised in order of
  // declaration.
  http::Context root{arena};
  std::shared_ptr<const Service> service = New();
  LogCapture log;
};

// A supported code in first place is swapped for the new language; otherwise the language goes in
// front. {"en", "de", "x"} under de gives de/de/x, as the second segment is kept, and DE is kept
// because codes match byte for byte. Cleaning can take the language away again: en/../x comes out
// as x.
TEST_F(ContextTest, PathForLangReRootsUnderTheLanguage) {
  struct Case {
    List pp;
    std::string_view lang, want;
  } cases[] = {
      {{"de", "asdf"}, "en", "en/asdf"},
      {{""}, "en", "en"},
      {{"de", ""}, "en", "en"},
      {{"de"}, "de", "de"},
      {{}, "en", "en"},
      {{"asdf"}, "en", "en/asdf"},
      {{"en", "de", "x"}, "de", "de/de/x"},
      {{"x", "de"}, "en", "en/x/de"},
      {{"DE", "x"}, "en", "en/DE/x"},
      {{"de", "..", "x"}, "en", "x"},
      {{"de", "a", "..", "..", ".."}, "en", ".."},
  };
  http::Context ctx = withService();
  for (const auto& c : cases) {
    log.lines.clear();
    EXPECT_EQ(PathForLang(ctx, c.lang, c.pp), c.want) << testing::PrintToString(c.pp);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("INFO path for lang path=")) << log.lines[0];
  }
  PathForLang(ctx, "en", List{"de", "asdf"});
  EXPECT_EQ(log.lines.back(), "INFO path for lang path=\"[de asdf]\"\n");
}

// With no service there are no codes to compare with, so the language asked for is left out and
// the first segment stays. The INFO line comes before the ERROR line.
TEST_F(ContextTest, PathForLangWithoutServiceJoinsTheSegmentsAlone) {
  EXPECT_EQ(PathForLang(root, "en", List{"de", "asdf"}), "de/asdf");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "INFO path for lang path=\"[de asdf]\"\n");
  EXPECT_TRUE(
      log.lines[1].starts_with("ERROR could not extract translation service from context for translating path ctx="))
      << log.lines[1];
  EXPECT_TRUE(log.lines[1].ends_with(" path=\"[de asdf]\"\n")) << log.lines[1];

  log.lines.clear();
  EXPECT_EQ(PathForLang(root, "en", List{}), "");
  EXPECT_EQ(log.lines.size(), 2u);
}

// A join of nothing is the empty text, not a dot, while a, .. does come out as a dot. A relative
// path keeps leading .. segments; a rooted one drops them: /, .., a joins to //../a and cleans to
// /a.
TEST_F(ContextTest, JoinPathCleansLexically) {
  struct Case {
    List elems;
    std::string_view want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"", "", "a"}, "a"},
      {{"a", ""}, "a"},
      {{"a", "", "b"}, "a/b"},
      {{"a//b/"}, "a/b"},
      {{"."}, "."},
      {{"a", "."}, "a"},
      {{"a", ".."}, "."},
      {{"a", "..", "b"}, "b"},
      {{"..", "a"}, "../a"},
      {{"..", ".."}, "../.."},
      {{"a", "..", ".."}, ".."},
      {{"../..", "x"}, "../../x"},
      {{"/"}, "/"},
      {{"/a/"}, "/a"},
      {{"/", "..", "a"}, "/a"},
      {{"/..", ".."}, "/"},
      {{"a", "...", "b"}, "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(arena, c.elems), c.want) << testing::PrintToString(c.elems);
}

// A join that is already clean is given back without the cleaning pass: whichever way a join
// goes, it gives what the cleaner gives for the plain join.
TEST_F(ContextTest, JoinPathIsTheCleanedJoinEitherWay) {
  const List cases[] = {
      {"de", "asdf"}, {"a.b"},       {"...", "x"},  {".a", "b."}, {"a", "b/c"}, {"de", ".x", "..y"},
      {"de", ""},     {"a", "", ""}, {"", "x", ""}, {"..", ""},   {"a/", "b"},  {"a", "./b"},
      {"a/..", "b"},  {"a", "b/"},   {"/a"},        {".."},       {"a", "."},   {"x", "", "y"},
  };
  for (const List& elems : cases) {
    std::string plain;
    for (std::string_view e : elems) {
      // Leading empty elements are skipped, later ones still add a slash: {"a", "", ""} gives a//,
      // which cleans to a.
      if (plain.empty() && e.empty()) continue;
      if (!plain.empty()) plain += '/';
      plain += e;
    }
    std::string cleaned;
    platform::AppendCleanPath(cleaned, plain, platform::kCleanAllowRelative);
    EXPECT_EQ(joinPath(arena, elems), cleaned) << testing::PrintToString(elems);
  }
}

TEST_F(ContextTest, LanguageIsTheTextValueOrEmpty) {
  EXPECT_EQ(Language(withService()), "de");
  EXPECT_EQ(Language(root), "");
  EXPECT_EQ(Language(root.With(languageKey, http::Value::Ref(serviceKind, service.get()))), "");
  // A key of another kind with the same text is another key.
  static constexpr http::Kind otherKind{"other.contextKey"};
  EXPECT_EQ(Language(root.With(http::Key::Text(otherKind, "language"), http::Value::Text("en"))), "");
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(ContextTest, SupportedLanguagesFromTheService) {
  auto codes = SupportedLanguages(withService());
  List got(codes.begin(), codes.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (List{"de", "en"}));
  EXPECT_TRUE(log.lines.empty());

  EXPECT_TRUE(SupportedLanguages(root).empty());
  // A text under the service key is of the wrong kind and counts as no service, with its own log
  // line.
  EXPECT_TRUE(SupportedLanguages(root.With(translationServiceKey, http::Value::Text("x"))).empty());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "ERROR could not extract translation service from context for getting supported languages\n");
}

}  // namespace
}  // namespace translate

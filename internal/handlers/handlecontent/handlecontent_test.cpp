#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/content/resource.h"
#include "internal/components/translate/resource.h"
#include "internal/handlers/handlecontent/cache.h"
#include "internal/handlers/handlecontent/resource.h"
#include "platform/router/router.h"

namespace handlecontent {
namespace {

// The first requests of a page may come at once on several loops: each renders, one keeps its
// bytes, and every one of them sends those same bytes.
TEST(AnswerCache, ConcurrentFirstRendersAllSendTheOneKept) {
  AnswerCache cache(4);
  constexpr int kThreads = 8;
  std::vector<const std::string*> sent(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string* bytes = cache.Get(1);
      if (!bytes) bytes = cache.Put(1, "page " + std::to_string(i));
      sent[i] = bytes;
    });
  for (auto& t : threads) t.join();
  for (const std::string* s : sent) EXPECT_EQ(s, sent[0]);
  EXPECT_EQ(cache.Get(1), sent[0]);
  EXPECT_EQ(cache.Get(0), nullptr);
  EXPECT_EQ(cache.Get(2), nullptr);
}

// A build whose content lacks one of the site's languages would answer that prefix with no home:
// the routes are refused at start-up instead.
TEST(New, RefusesContentWithoutAHomeForEveryLanguage) {
  static const char* const html = "<p>a</p>";
  static const std::size_t size = 8;
  static const content::Version version{"a", "de", "A", "", "", "", "https://x.test/de/a", {&html, &size}};
  static const content::Version* const versions[] = {&version};
  static const content::Page pages[] = {{"a", versions}};
  static const content::Home homes[] = {{"de", nullptr, versions, "https://x.test/de/feed.xml", "<feed>", {}}};
  static const content::Site site{pages, homes, "", "https://x.test"};
  platform::router::Router router;
  auto [h, err] = New(router, site, translate::New());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the content was compiled without the language en (QM_CONTENT_LANGUAGES in cmake/content.cmake)");
  EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace handlecontent

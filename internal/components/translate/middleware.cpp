#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory_resource>
#include <utility>

#include "internal/components/translate/resource.h"
#include "internal/kind/kind.h"
#include "platform/http/redirect.h"

namespace translate {
namespace {

namespace http = platform::http;

bool IsSpace(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

// Drops white space, ASCII and Unicode, from both ends of s, read as UTF-8. An invalid sequence
// counts as no white space and stops the trimming.
std::string_view TrimSpace(std::string_view s) {
  const char* p = s.data();
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !IsSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !IsSpace(c)) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

class LanguagePrefix final : public http::Handler {
 public:
  LanguagePrefix(std::shared_ptr<const Service> owner, const Service* service, http::HandlerPtr next)
      : owner_(std::move(owner)), service_(service), next_(std::move(next)) {}

  void Serve(http::ResponseWriter& w, const http::Request& r) const override {
    const http::URL& url = r.url();
    const std::string_view path = url.path;
    platform::Arena& arena = r.context().arena();

    std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string_view::npos) begin = path.size();
    std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view lang = Code(path.substr(begin, end - begin));

    if (lang.empty()) {
      const std::string_view detected = service_->detectLanguage(r.header().Get("Accept-Language"));
      std::pmr::string target(arena.resource());
      target.reserve(1 + detected.size() + path.size() + 1 + url.rawQuery.size());
      target.push_back('/');
      target.append(detected);
      target.append(path);
      if (!url.rawQuery.empty()) {
        target.push_back('?');
        target.append(url.rawQuery);
      }
      w.report.kind = kind::kRedirect;
      http::Redirect(w, r, target, 302);
      return;
    }

    // The rest of the path with empty segments and a trailing "/" dropped. It is never longer
    // than the path, so the URL record takes it without growing. The escaped path follows it, so
    // that inner routers clean the dot segments the prefix hid (/de/%2E%2E/x).
    char* buf = static_cast<char*>(arena.Allocate(path.size() + 1, 1));
    std::size_t n = 0;
    buf[n++] = '/';
    for (std::size_t i = end; i < path.size();) {
      if (path[i] == '/') {
        ++i;
        continue;
      }
      if (n > 1) buf[n++] = '/';
      while (i < path.size() && path[i] != '/') buf[n++] = path[i++];
    }
    r.RewritePath({buf, n});

    http::Context ctx = r.context()
                            .With(translationServiceKey, http::Value::Ref(serviceKind, service_))
                            .With(languageKey, http::Value::Text(lang));
    next_->Serve(w, r.WithContext(ctx));
  }

 private:
  // The service's own copy of code when it is supported (it outlives the request), else empty.
  std::string_view Code(std::string_view code) const {
    if (code.empty()) return {};
    for (std::string_view c : service_->SupportedLanguages())
      if (c == code) return c;
    return {};
  }

  std::shared_ptr<const Service> owner_;  // empty for a service that is not shared-owned
  const Service* service_;
  http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr Service::Middleware(http::HandlerPtr next) const {
  return std::make_shared<LanguagePrefix>(weak_from_this().lock(), this, std::move(next));
}

std::string_view Service::detectLanguage(std::string_view header) const {
  if (header.empty()) return defaultLanguage;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = header.find(',', start);
    const std::string_view part =
        TrimSpace(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Quality values are not weighed: the first part that names a supported code decides.
    const std::string_view tag = part.substr(0, part.find(';'));
    if (auto it = translations.find(tag); it != translations.end()) return it->first;
    const std::string_view base = tag.substr(0, tag.find('-'));
    if (auto it = translations.find(base); it != translations.end()) return it->first;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return defaultLanguage;
}

}  // namespace translate

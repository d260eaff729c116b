#pragma once
// The translation service: the supported languages, each with its message table, and the
// default language. Built once at start-up and never changed, so every request reads it
// without a lock.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"
#include "platform/http/handler.h"

namespace translate {

// The message table of one language.
using Translations = std::map<std::string, std::string, std::less<>>;

// Owned by a shared_ptr (as New makes it), the middleware keeps its service alive.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::map<std::string, Translations, std::less<>> translations, std::string defaultLanguage);
  // codes_ views the table's own keys: a copy would view the original's.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The language-prefix middleware in front of next (see middleware.cpp).
  platform::http::HandlerPtr Middleware(platform::http::HandlerPtr next) const;

  // The supported language codes, in the order of a walk over the table.
  std::span<const std::string_view> SupportedLanguages() const { return codes_; }
  std::string_view DefaultLanguage() const { return defaultLanguage; }
  // Whether code is a key of the table (byte for byte).
  bool Supports(std::string_view code) const {
    // The codes are the table's keys: scanning the few of them is cheaper than a search of the map.
    for (std::string_view c : codes_)
      if (c == code) return true;
    return false;
  }

  // The text under key in lang's message table, or the empty text. It lives as long as the service.
  std::string_view Message(std::string_view lang, std::string_view key) const;

  // The language of an Accept-Language value. Internal to the package; public for its tests.
  std::string_view detectLanguage(std::string_view header) const;

 private:
  std::map<std::string, Translations, std::less<>> translations;
  std::string defaultLanguage;
  std::vector<std::string_view> codes_;  // keys of translations, gathered once
};

// The site's one service: de and en, default de. Their tables hold "home" ("Startseite",
// "Home"), and for the content pages "notTranslated" (the notice over a page shown in another
// language than asked for) and "notFound" (the heading of the page for an unknown uid).
std::shared_ptr<const Service> New();

// Context keys of this package: their own kind, so no other package's text key can match.
inline constexpr platform::http::Kind contextKey{"translate::contextKey"};
inline constexpr platform::http::Kind serviceKind{"translation service"};
inline constexpr platform::http::Key translationServiceKey =
    platform::http::Key::Text(contextKey, "translationService");
inline constexpr platform::http::Key languageKey = platform::http::Key::Text(contextKey, "language");

}  // namespace translate

/*
 * Builds the language service from a map of message tables and answers text lookups from it. The
 * constructor takes over the map first and then gathers views of its keys, and New() fills in the
 * site's own tables.
 */
#include "internal/components/translate/resource.h"

#include <utility>

namespace translate {

Service::Service(std::map<std::string, Translations, std::less<>> translations, std::string defaultLanguage)
    : translations(std::move(translations)), defaultLanguage(std::move(defaultLanguage)) {
  // The map's nodes never move, so views of its keys stay valid for the service's life.
  codes_.reserve(this->translations.size());
  // The parameter of the same name hides the member and has been moved from, so this-> is needed
  // here.
  for (const auto& [code, table] : this->translations) codes_.push_back(code);
}

// An unknown language and an unknown key both give the empty text; neither falls back to the
// default language.
std::string_view Service::Message(std::string_view lang, std::string_view key) const {
  auto table = translations.find(lang);
  if (table == translations.end()) return {};
  auto text = table->second.find(key);
  return text == table->second.end() ? std::string_view() : std::string_view(text->second);
}

std::shared_ptr<const Service> New() {
  return std::make_shared<Service>(
      std::map<std::string, Translations, std::less<>>{
          {"de", Translations{{"home", "Startseite"},
                              {"notTranslated", "Diese Seite gibt es nicht auf Deutsch."},
                              {"notFound", "Diese Seite gibt es nicht."}}},
          {"en", Translations{{"home", "Home"},
                              {"notTranslated", "This page is not available in English."},
                              {"notFound", "There is no such page."}}},
      },
      "de");
}

}  // namespace translate

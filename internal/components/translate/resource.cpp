#include "internal/components/translate/resource.h"

#include <utility>

namespace translate {

Service::Service(std::map<std::string, Translations, std::less<>> translations, std::string defaultLanguage)
    : translations(std::move(translations)), defaultLanguage(std::move(defaultLanguage)) {
  // The map's nodes never move, so views of its keys stay valid for the service's life.
  codes_.reserve(this->translations.size());
  for (const auto& [code, table] : this->translations) codes_.push_back(code);
}

std::shared_ptr<const Service> New() {
  return std::make_shared<Service>(
      std::map<std::string, Translations, std::less<>>{
          {"de", Translations{{"home", "Startseite"}}},
          {"en", Translations{{"home", "Home"}}},
      },
      "de");
}

}  // namespace translate

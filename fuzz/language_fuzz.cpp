// Language detection from an Accept-Language value.
//
// Checked: the answer is always a supported code; a value that names neither code anywhere
// gives the default; a first part that is exactly a code, or a code and a subtag, gives that
// code (quality values are never weighed).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/components/translate/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const translate::Service> service = translate::New();
  std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string_view got = service->detectLanguage(header);

  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: [%.*s] gave [%.*s]\n", what, static_cast<int>(size), header.data(),
                 static_cast<int>(got.size()), got.data());
    std::abort();
  };
  if (got != "de" && got != "en") fail("not a supported code");
  if (header.find("de") == std::string_view::npos && header.find("en") == std::string_view::npos && got != "de")
    fail("no code named, yet not the default");
  for (std::string_view code : {"de", "en"}) {
    if (header.substr(0, 2) != code) continue;
    char after = header.size() > 2 ? header[2] : ',';
    if ((after == ',' || after == ';' || after == '-') && got != code) fail("first part names a code it did not give");
  }
  return 0;
}

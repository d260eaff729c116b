#include <string>

#include "internal/handlers/handlehome/resource.h"
#include "web/layouts/render.h"
#include "web/pages/index.h"
#include "web/pages/page.h"

namespace handlehome {

void Handler::home(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  auto [list, err] = src->GetPages();
  if (err) {
    // The error is neither shown nor logged: a bare status is all the client learns.
    w.WriteHeader(500);
    return;
  }
  pages::Home component(list);
  layouts::Render(r.context(), w, r, component);
}

void Handler::page(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  // Identifiers are not looked up: any segment is a page titled with itself.
  pages::ContentPage component(page::Page{"", std::string(r.PathValue("uid")), ""});
  layouts::Render(r.context(), w, r, component);
}

}  // namespace handlehome

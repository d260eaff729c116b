#pragma once
// A component made of markup that needs no escaping, written as it is: HTML that the build made
// from the site's own files (the content pages' bodies), never text from a request.

#include <string_view>

#include "web/html/component.h"

namespace html {

class Markup final : public Component {
 public:
  // html must outlive every render.
  explicit Markup(std::string_view html) : html_(html) {}
  platform::Error render(const platform::http::Context&, platform::http::Writer& w) const override;

 private:
  std::string_view html_;
};

// A component rendered with children of its own: for a template whose children are not those
// the layout hands down (a content page's body inside the page's template).
class WithChildren final : public Component {
 public:
  // Both must outlive every render.
  WithChildren(const Component& component, const Component& children) : component_(component), children_(children) {}
  platform::Error render(const platform::http::Context& ctx, platform::http::Writer& w) const override {
    return component_.render(AttachChildren(ctx, children_), w);
  }

 private:
  const Component& component_;
  const Component& children_;
};

}  // namespace html

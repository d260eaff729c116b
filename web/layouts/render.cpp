#include "web/layouts/render.h"

#include <string>

#include "internal/kind/kind.h"
#include "platform/base/bytes.h"
#include "platform/log/log.h"
#include "web/layouts/base.h"
#include "web/layouts/document.h"
#include "web/layouts/fragment.h"

namespace layouts {
namespace {

namespace log = platform::log;

// Whether the form-escaped text equals want once unescaped ("+" a blank, "%XX" a byte, a "%"
// without two hex digits after it as it is), compared on the fly to build nothing.
bool unescapedEquals(std::string_view escaped, std::string_view want) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i, ++j) {
    char c = escaped[i];
    if (c == '+') {
      c = ' ';
    } else if (int b = platform::EscapedByteAt(escaped, i); b >= 0) {
      c = static_cast<char>(b);
      i += 2;
    }
    if (j >= want.size() || want[j] != c) return false;
  }
  return j == want.size();
}

// Written whole, so the lines of concurrent requests never mix; a failure changes nothing.
void writeDiagnostic(bool withLayout) {
  constexpr std::string_view withIt = "layout:  true\n", without = "layout:  false\n";
  log::WriteLines(log::Stream::Stdout, withLayout ? withIt : without);
}

}  // namespace

bool hasQueryParam(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (!pair.empty() && unescapedEquals(pair.substr(0, pair.find('=')), name)) return true;
  }
  return false;
}

namespace {

// The part of every page's answer that the request decides: the diagnostic line, the Debug line
// of HX-Request and Vary. Gives whether the answer is the fragment for the htmx script.
bool begin(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  // Only a diagnostic: the answer is the same either way.
  writeDiagnostic(!hasQueryParam(r.url().rawQuery, "c"));

  std::string_view hx = r.header().Get("HX-Request");
  static constexpr log::Line kHXRequestLine(log::Level::Debug, "HX-Request", {"value"});
  log::Log(kHXRequestLine, {log::String(hx)});

  // One URL answers with a whole page or with a fragment, so a cache must keep the two apart:
  // without this, a browser that comes back to the site through its history (from another
  // document) shows the fragment it last fetched for that URL as the whole page.
  w.Headers().AddNoCopy("Vary", "HX-Request, HX-History-Restore-Request");

  // When an entry is missing from its history cache, htmx fetches it (with HX-Request: true and
  // HX-History-Restore-Request: true) and puts the answer into the body in place of everything,
  // header included: that answer has to be the whole page. The field is looked up only for a
  // request of the script, since every other one gets the whole page anyway.
  bool fragment = hx == "true" && r.header().Get("HX-History-Restore-Request") != "true";
  w.report.kind = fragment ? kind::kFragment : kind::kPage;
  return fragment;
}

void logFailure(const platform::Error& err, const platform::http::Context& used) {
  std::string described = used.Describe();
  log::Error("error while rendering component", {log::Err("err", err), log::String("ctx", described)});
}

}  // namespace

void Render(const platform::http::Context& ctx, platform::http::ResponseWriter& w, const platform::http::Request& r,
            const html::Component& component) {
  platform::http::Context used = ctx;
  platform::Error err;
  if (begin(w, r)) {
    // The htmx script puts the answer into the page's main element: the component alone.
    err = component.render(ctx, w);
  } else {
    used = html::AttachChildren(ctx, component);
    err = Base("hello").render(used, w);
  }
  if (err) logFailure(err, used);
}

Form BeginContent(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  return begin(w, r) ? Form::kFragment : Form::kDocument;
}

platform::Error WriteContent(const platform::http::Context& ctx, platform::http::Writer& w, Form form, const Head& head,
                             const html::Component& component) {
  platform::http::Context used = html::AttachChildren(ctx, component);
  platform::Error err = form == Form::kFragment ? Fragment(head).render(used, w) : Document(head).render(used, w);
  if (err) logFailure(err, used);
  return err;
}

void RenderContent(const platform::http::Context& ctx, platform::http::ResponseWriter& w,
                   const platform::http::Request& r, const Head& head, const html::Component& component) {
  WriteContent(ctx, w, BeginContent(w, r), head, component);
}

}  // namespace layouts

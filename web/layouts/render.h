#pragma once
// The one way a page handler writes a page: the component alone for a request of the htmx
// script (HX-Request: true), inside the layout otherwise, also for htmx's request that restores
// a history entry (HX-History-Restore-Request: true), which replaces the whole body.

#include "platform/http/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/html/component.h"
#include "web/layouts/head.h"

namespace layouts {

// Writes the page into w (the response) and logs a failure; sets no status, and of the headers
// only Vary (HX-Request, HX-History-Restore-Request), since the answer depends on them. Also
// writes the diagnostic line "layout:  true" or "layout:  false" (false when the query has a
// parameter c) to standard output.
void Render(const platform::http::Context& ctx, platform::http::ResponseWriter& w, const platform::http::Request& r,
            const html::Component& component);

// The form of a content page's answer: the whole document, or the fragment that the htmx script
// asked for.
enum class Form { kDocument, kFragment };

// What a content page's answer takes from the request, as Render does it: the diagnostic line,
// the Debug line of HX-Request, Vary and the answer's kind; gives the form the request asks for.
Form BeginContent(platform::http::ResponseWriter& w, const platform::http::Request& r);

// The content page in that form into w: the component inside Document(head), or inside
// Fragment(head), which brings the title and the header's links along. What it writes depends on
// form, head and component alone. A failure is logged as Render logs it, and returned.
platform::Error WriteContent(const platform::http::Context& ctx, platform::http::Writer& w, Form form, const Head& head,
                             const html::Component& component);

// BeginContent, then WriteContent into the response.
void RenderContent(const platform::http::Context& ctx, platform::http::ResponseWriter& w,
                   const platform::http::Request& r, const Head& head, const html::Component& component);

// Whether the raw query, read as form pairs split at "&", has a pair named name (with or
// without a value) once the name is unescaped. Public for tests.
bool hasQueryParam(std::string_view rawQuery, std::string_view name);

}  // namespace layouts

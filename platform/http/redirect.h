#pragma once
// The redirect answer: Location (lexically cleaned when the target is a valid URL reference,
// bytes >= 0x80 percent-escaped, CR/LF written as blanks), for GET and HEAD a Content-Type of
// text/html; charset=utf-8, for GET a body "<a href=\"LOCATION\">Reason</a>.\n\n". Other methods
// get only Location and the status.

#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

}  // namespace platform::http

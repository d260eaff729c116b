/*
 * Wraps a failed expression's error with its template's name and position; the message is built
 * from them on each call, with the default name when none was given.
 */
#include "web/html/error.h"

#include <memory>

namespace html {

std::string RenderError::Message() const {
  std::string out(sourceName_.empty() ? kDefaultSourceName : std::string_view(sourceName_));
  out += ": error at line ";
  out += std::to_string(line_);
  out += ", col ";
  out += std::to_string(col_);
  out += ": ";
  out += err_.Message();
  return out;
}

platform::Error NewRenderError(platform::Error err, std::string_view sourceName, int line, int col) {
  return platform::Error(std::make_shared<RenderError>(std::move(err), std::string(sourceName), line, col));
}

}  // namespace html

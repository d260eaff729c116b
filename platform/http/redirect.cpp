// The redirect answer (see redirect.h).
//
//   Classify                the kind of reference a target is
//   ProtocolRelativePrefix  a Location that would name another host, made harmless
//   Redirect                Location, status, and the short body for GET and HEAD

#include "platform/http/redirect.h"

#include <memory_resource>
#include <string>

#include "platform/base/bytes.h"

namespace platform::http {
namespace {

// How a redirect target reads as a URL reference.
enum class Reference { Invalid, WithScheme, Path };

Reference Classify(std::string_view target) {
  for (char c : target)
    if (IsControl(c)) return Reference::Invalid;

  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":". Anything else before
  // the first ":" makes the whole target a path; a ":" in front is no scheme but no path either.
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Reference::Invalid;
      return Reference::WithScheme;
    }
    break;
  }

  // The query is taken as it stands; the escapes of the path and the fragment must be sound.
  std::string_view path = target, fragment;
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    fragment = target.substr(hash + 1);
    path = target.substr(0, hash);
  }
  path = path.substr(0, path.find('?'));
  if (!ValidEscapes(path) || !ValidEscapes(fragment)) return Reference::Invalid;
  // A relative reference whose first segment holds a ":" would read as a scheme.
  if (!path.empty() && path.front() != '/') {
    std::string_view first = path.substr(0, path.find('/'));
    if (first.find(':') != std::string_view::npos) return Reference::Invalid;
  }
  return Reference::Path;
}

// Browsers drop leading C0 controls and blanks and every tab, CR and LF of a location, and read
// "\" as "/". A location that then begins with two slashes is protocol-relative: it names
// another host. Gives where the rest of the location starts after such a prefix, or 0.
std::size_t ProtocolRelativePrefix(std::string_view loc) {
  std::size_t i = 0;
  while (i < loc.size() && static_cast<unsigned char>(loc[i]) <= 0x20) ++i;
  int slashes = 0;
  for (; i < loc.size(); ++i) {
    char c = loc[i];
    if (c == '/' || c == '\\') {
      ++slashes;
    } else if (c != '\t' && c != '\n' && c != '\r') {
      break;
    }
  }
  return slashes >= 2 ? i : 0;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::pmr::memory_resource* mr = r.context().arena().resource();

  std::pmr::string location(mr);
  if (Classify(target) == Reference::Path) {
    // A relative target is resolved against the request's directory here, so that what goes out
    // is always a rooted, cleaned path. Targets without a scheme never name a host: "//x" is a path.
    std::pmr::string absolute(mr);
    if (target.empty() || target.front() != '/') {
      std::string_view base = r.url().escapedPath;
      std::size_t slash = base.rfind('/');
      absolute.append(slash == std::string_view::npos ? std::string_view("/") : base.substr(0, slash + 1));
      if (absolute.empty() || absolute.front() != '/') absolute.insert(absolute.begin(), '/');
      absolute.append(target);
      target = absolute;
    }
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    location.reserve(target.size() + 1);
    AppendCleanPath(location, path, kCleanKeepTrailingSlash);
    if (q != std::string_view::npos) location.append(target.substr(q));
  } else {
    location.assign(target);
  }

  if (std::size_t rest = ProtocolRelativePrefix(location)) {
    location.replace(0, rest, "/");
  }

  std::pmr::string header(mr);
  header.reserve(location.size());
  // Bytes from a decoded request path can reach the location; no control byte may reach the
  // header raw (CR and LF become blanks, as in every header the server writes).
  for (char c : location) {
    if (c == '\r' || c == '\n') {
      header.push_back(' ');
    } else if (static_cast<unsigned char>(c) >= 0x80 || IsControl(c)) {
      AppendEscapedByte(header, static_cast<unsigned char>(c), kHexDigits);
    } else {
      header.push_back(c);
    }
  }

  Header& h = w.Headers();
  // A handler that chose its own Content-Type gets no HTML body that would contradict it.
  const bool hadContentType = h.Has("Content-Type");
  h.Set("Location", header);
  const bool get = r.method == "GET";
  if (!hadContentType && (get || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadContentType && get) {
    std::pmr::string body(mr);
    body.reserve(location.size() + 32);
    body.append("<a href=\"");
    AppendHTMLEscaped(body, location);
    body.append("\">");
    body.append(StatusText(status));
    body.append("</a>.\n\n");
    w.Write(body);
  }
}

}  // namespace platform::http

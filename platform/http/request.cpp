// The request record and its URL (see request.h).
//
//   PathKeeps, ValidEncodedPath                 what a path may hold as sent
//   SetPath, EscapePath                         decoded and escaped paths
//   ParseTarget                                 origin, absolute and asterisk forms
//   RewritePath, PathValue, SetPathValue        what layers change or read

#include "platform/http/request.h"

#include <algorithm>
#include <array>

#include "platform/base/bytes.h"
#include "platform/http/uri_chars.h"

namespace platform::http {
namespace {

// Bytes a path may carry unescaped.
constexpr bool PathKeeps(char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// Whether raw is a plausible escaped path: only bytes a path may carry, escapes and a few
// sub-delimiters that browsers send unescaped.
constexpr std::array<bool, 256> kValidInEncodedPath = ByteTable(
    [](char c) { return PathKeeps(c) || std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos; });

// Bytes of a target that is a path taken as it stands: valid in an escaped path, and neither an
// escape nor the start of a query.
constexpr std::array<bool, 256> kPlainTarget = [] {
  std::array<bool, 256> t = kValidInEncodedPath;
  t['%'] = false;
  return t;
}();

constexpr std::array<bool, 256> kPathKeeps = ByteTable(PathKeeps);

bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw)
    if (!kValidInEncodedPath[c]) return false;
  return true;
}

bool SetPath(std::string_view raw, URL& url) {
  if (raw.find('%') == std::string_view::npos) {
    url.path.assign(raw);
  } else {
    url.path.clear();
    if (!AppendUnescaped(url.path, raw)) return false;
  }
  url.escapedPath.clear();
  if (ValidEncodedPath(raw)) {
    url.escapedPath.assign(raw);
  } else {
    EscapePath(url.path, url.escapedPath);
  }
  return true;
}

}  // namespace

void EscapePath(std::string_view path, std::pmr::string& out) {
  // Runs of bytes that stay as they are go in whole.
  while (!path.empty()) {
    std::size_t run = 0;
    while (run < path.size() && kPathKeeps[static_cast<unsigned char>(path[run])]) ++run;
    out.append(path.data(), run);
    if (run == path.size()) break;
    AppendEscapedByte(out, static_cast<unsigned char>(path[run]), kUpperHexDigits);
    path.remove_prefix(run + 1);
  }
}

bool ParseTarget(std::string_view target, URL& url) {
  // The usual target, a path with nothing to resolve and no query, is its own escaped path.
  if (!target.empty() && target.front() == '/' &&
      std::all_of(target.begin(), target.end(), [](char c) { return kPlainTarget[static_cast<unsigned char>(c)]; })) {
    // The target lies in the request's bytes, never in url: each text is written afresh, which
    // costs less than assign's care for a source inside the string it changes.
    url.rawQuery.clear();
    url.path.clear();
    url.path.append(target);
    url.escapedPath.clear();
    url.escapedPath.append(target);
    return true;
  }
  if (target.empty() || std::any_of(target.begin(), target.end(), IsControl)) return false;
  url.rawQuery.clear();
  if (target == "*") {
    url.path.assign("*");
    url.escapedPath.assign("*");
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority [path]. Anything else is no request URI.
    std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : rest.substr(0, colon)) {
      if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest.remove_prefix(colon + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return SetPath(rest, url);
}

void Request::RewritePath(std::string_view path) const {
  url_->path.assign(path);
  url_->escapedPath.clear();
  EscapePath(url_->path, url_->escapedPath);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (std::size_t i = 0; i < pathValueCount_; ++i)
    if (pathValues_[i].first == name) return pathValues_[i].second;
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < pathValueCount_; ++i) {
    if (pathValues_[i].first == name) {
      pathValues_[i].second = value;
      return;
    }
  }
  if (pathValueCount_ < kMaxPathValues) pathValues_[pathValueCount_++] = {name, value};
}

}  // namespace platform::http

#include "platform/http/request.h"

namespace platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes a path may carry unescaped.
bool PathKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Whether raw is a plausible escaped path: only bytes a path may carry, escapes and a few
// sub-delimiters that browsers send unescaped.
bool ValidEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (!PathKeeps(c)) return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool SetPath(std::string_view raw, URL& url) {
  url.path.clear();
  if (!Unescape(raw, url.path)) return false;
  url.escapedPath.clear();
  if (ValidEncodedPath(raw)) {
    url.escapedPath.assign(raw);
  } else {
    EscapePath(url.path, url.escapedPath);
  }
  return true;
}

}  // namespace

bool Unescape(std::string_view in, std::pmr::string& out) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

void EscapePath(std::string_view path, std::pmr::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

bool ParseTarget(std::string_view target, URL& url) {
  if (target.empty() || HasControlByte(target)) return false;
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
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.';
      if (!ok) return false;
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

#include "platform/router/router.h"

#include <algorithm>
#include <array>
#include <memory>
#include <memory_resource>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/http/redirect.h"

namespace platform::router {
namespace {

// Deeper patterns are refused at start-up, so dispatch can split a path into a fixed array.
constexpr std::size_t kMaxPatternSegments = 32;
// What a request can carry (Request keeps four path values).
constexpr std::size_t kMaxWildcards = 4;

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!IsAlpha(s[i]) && s[i] != '_' && !(i > 0 && IsDigit(s[i]))) return false;
  return true;
}

}  // namespace

struct Router::Route {
  struct Segment {
    // The order of the kinds is the order in which they are tried at one position of a path.
    enum class Kind { Literal, Wildcard, End, CatchAll };
    Kind kind;
    std::string text;  // the decoded literal, or the wildcard's name
  };

  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  http::HandlerPtr handler;
};

namespace {

using Route = Router::Route;
using Segment = Route::Segment;

// Orders routes by method, then in the order dispatch tries them: at the first position where two
// patterns differ, a literal comes before a wildcard, an end marker, and a catch-all, in turn.
// Two patterns of one method that match a path are told apart at such a position, so the first
// route of a method that matches is the one the segment-by-segment rule picks.
int CompareShape(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
    if (x.kind == Segment::Kind::Literal && x.text != y.text) return x.text < y.text ? -1 : 1;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() < b.segments.size() ? -1 : 1;
  return 0;
}

bool RouteBefore(const Route& a, const Route& b) {
  if (a.method != b.method) return a.method < b.method;
  return CompareShape(a, b) < 0;
}

Error ParsePattern(std::string_view pattern, Route& route) {
  auto bad = [&](std::string_view why) {
    std::string m = "invalid pattern \"";
    m.append(pattern);
    m.append("\": ");
    m.append(why);
    return Error::New(std::move(m));
  };
  if (pattern.empty()) return bad("empty pattern");

  std::string_view path = pattern;
  if (std::size_t blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    std::string_view method = pattern.substr(0, blank);
    if (method.empty() || !std::all_of(method.begin(), method.end(), http::IsTokenChar)) return bad("bad method");
    route.method.assign(method);
    path = TrimLeftOWS(pattern.substr(blank + 1));
  }
  if (path.empty()) return bad("missing path");
  if (path.front() != '/') return bad("a path must begin with \"/\" (hosts are not supported)");

  std::size_t wildcards = 0;
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
    if (last && seg.empty()) {
      route.segments.push_back({Segment::Kind::CatchAll, {}});
      break;
    }
    if (route.segments.size() == kMaxPatternSegments) return bad("too many segments");
    if (seg.empty()) return bad("empty segment");
    if (seg == "{$}") {
      if (!last) return bad("{$} must be the last segment");
      route.segments.push_back({Segment::Kind::End, {}});
      break;
    }
    if (seg.front() == '{' && seg.back() == '}' && seg.size() >= 2) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.size() >= 3 && name.substr(name.size() - 3) == "...")
        return bad("multi-segment wildcards are not supported");
      if (!IsIdentifier(name)) return bad("bad wildcard name");
      for (const Segment& s : route.segments)
        if (s.kind == Segment::Kind::Wildcard && s.text == name) return bad("duplicate wildcard name");
      if (++wildcards > kMaxWildcards) return bad("too many wildcards");
      route.segments.push_back({Segment::Kind::Wildcard, std::string(name)});
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return bad("a wildcard must be a whole segment");
    } else {
      Segment s{Segment::Kind::Literal, {}};
      // Request segments are compared decoded, so literals are kept decoded too.
      if (!AppendUnescaped(s.text, seg)) s.text.assign(seg);
      route.segments.push_back(std::move(s));
    }
    if (last) break;
    start = end + 1;
  }
  return {};
}

// The first segments of a path, decoded. "/" is one empty segment, and a trailing "/" gives an
// empty last segment, which only an end marker or a catch-all takes.
struct Segments {
  // Left unset: only the first count are ever read, and setting all of them on every request
  // would cost more than splitting a page's path does.
  Segments() {}
  union {
    std::string_view seg[kMaxPatternSegments + 1];
  };
  static constexpr std::size_t kCapacity = kMaxPatternSegments + 1;
  std::size_t count = 0;  // at most kCapacity: any longer path matches only a catch-all
};

// Splits path into out as it checks that the path is clean (IsCleanPath), in one pass over it;
// false for a path that is not, whose segments then mean nothing.
bool SplitClean(std::string_view path, Arena& arena, Segments& out) {
  if (!path.starts_with('/')) return false;
  for (std::size_t start = 1;;) {
    // A byte loop finds the segment's end and any escape in it at once: segments are short, and
    // two search calls per segment cost more.
    std::size_t end = start;
    bool escaped = false;
    for (; end < path.size() && path[end] != '/'; ++end) escaped |= path[end] == '%';
    const bool last = end == path.size();
    const std::string_view raw = path.substr(start, end - start);
    if ((!last && raw.empty()) || raw == "." || raw == "..") return false;
    // Past the segments a pattern can name, the rest only has to be clean.
    if (out.count == Segments::kCapacity) return IsCleanPath(path.substr(start - 1));
    std::string_view seg = raw;
    if (escaped) {
      char* buf = static_cast<char*>(arena.Allocate(raw.size(), 1));
      if (std::size_t len = UnescapeInto(buf, raw); len != std::string_view::npos) seg = {buf, len};
    }
    std::construct_at(&out.seg[out.count++], seg);
    if (last) return true;
    start = end + 1;
  }
}

struct Captures {
  // Left unset, as Segments: only the first count are read.
  Captures() {}
  union {
    std::pair<std::string_view, std::string_view> values[kMaxWildcards];
  };
  std::size_t count = 0;
};

bool Match(const Route& route, const Segments& path, Captures& caps) {
  caps.count = 0;
  const std::size_t n = path.count;
  std::size_t i = 0;
  for (const Segment& s : route.segments) {
    switch (s.kind) {
      case Segment::Kind::Literal:
        if (i >= n || path.seg[i] != s.text) return false;
        break;
      case Segment::Kind::Wildcard:
        if (i >= n || path.seg[i].empty()) return false;
        std::construct_at(&caps.values[caps.count++], s.text, path.seg[i]);
        break;
      case Segment::Kind::End: return i + 1 == n && path.seg[i].empty();
      case Segment::Kind::CatchAll: return i < n;
    }
    ++i;
  }
  return i == n;
}

void NotFound(http::ResponseWriter& w) {
  http::Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Error Router::Handle(std::string_view pattern, http::HandlerPtr handler) {
  if (!handler) return Error::New("nil handler for pattern \"" + std::string(pattern) + "\"");
  Route route;
  route.pattern.assign(pattern);
  if (Error err = ParsePattern(pattern, route)) return err;
  route.handler = std::move(handler);

  auto at = std::lower_bound(routes_.begin(), routes_.end(), route, RouteBefore);
  if (at != routes_.end() && at->method == route.method && CompareShape(*at, route) == 0) {
    return Error::New("pattern \"" + route.pattern + "\" conflicts with pattern \"" + at->pattern +
                      "\": both match the same requests");
  }
  routes_.insert(at, std::move(route));
  methods_.clear();
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (methods_.empty() || methods_.back().method != routes_[i].method) methods_.push_back({routes_[i].method, i, i});
    methods_.back().end = i + 1;
  }
  return {};
}

std::pair<const Router::Route*, const Router::Route*> Router::RoutesOf(std::string_view method) const {
  // Method names are a few bytes long: compared in a loop, without a call of memcmp.
  for (const MethodRun& m : methods_) {
    if (m.method.size() != method.size()) continue;
    std::size_t i = 0;
    while (i < method.size() && m.method[i] == method[i]) ++i;
    if (i == method.size()) return {routes_.data() + m.begin, routes_.data() + m.end};
  }
  return {nullptr, nullptr};
}

void Router::Serve(http::ResponseWriter& w, const http::Request& r) const {
  if (r.target == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  Arena& arena = r.context().arena();
  const std::string_view escaped = r.url().escapedPath;
  Segments path;
  if (!SplitClean(escaped, arena, path)) {
    std::pmr::string target(arena.resource());
    target.reserve(escaped.size() + 2 + r.url().rawQuery.size());
    AppendCleanPath(target, escaped, kCleanKeepTrailingSlash);
    if (!r.url().rawQuery.empty()) {
      target.push_back('?');
      target.append(r.url().rawQuery);
    }
    w.report.kind = redirectKind_;
    http::Redirect(w, r, target, 307);
    return;
  }

  std::array<std::pair<const Route*, const Route*>, 3> groups{};
  std::size_t ngroups = 0;
  if (!r.method.empty()) groups[ngroups++] = RoutesOf(r.method);
  if (r.method == "HEAD") groups[ngroups++] = RoutesOf("GET");
  groups[ngroups++] = RoutesOf("");

  Captures caps;
  for (std::size_t g = 0; g < ngroups; ++g) {
    for (const Route* route = groups[g].first; route != groups[g].second; ++route) {
      if (!Match(*route, path, caps)) continue;
      if (caps.count == 0) return route->handler->Serve(w, r);
      http::Request matched = r;
      for (std::size_t i = 0; i < caps.count; ++i)
        matched.SetPathValue(caps.values[i].first, arena.Copy(caps.values[i].second));
      route->handler->Serve(w, matched);
      return;
    }
  }
  NotFound(w);
}

}  // namespace platform::router

#include "platform/fileserver/fileserver.h"

#include <cstdint>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>

#include "platform/base/arena.h"
#include "platform/base/bytes.h"
#include "platform/fileserver/accept_encoding.h"
#include "platform/fileserver/conditions.h"
#include "platform/fileserver/content_type.h"
#include "platform/fileserver/range.h"

namespace platform::fileserver {
namespace {

using String = std::pmr::string;

constexpr std::string_view kIndexPage = "/index.html";

// Error texts with their line feed, static so that they go out by reference.
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kInternalError = "500 Internal Server Error\n";
constexpr std::string_view kInvalidRange = "invalid range\n";
constexpr std::string_view kFailedToOverlap = "invalid range: failed to overlap\n";

// A plain-text error. Content-Length goes because a content answer may have set it already, and
// the validators and lifetime of a file's content do not describe an error text.
void ServeError(http::ResponseWriter& w, int status, std::string_view line) {
  http::Header& h = w.Headers();
  h.Del("Content-Length");
  h.Del("ETag");
  h.Del("Cache-Control");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.WriteStatic(line);
}

// A 412 describes no form of the file: a cache must not keep it as the file's answer.
void FailPrecondition(http::ResponseWriter& w) {
  w.Headers().Del("ETag");
  w.Headers().Del("Cache-Control");
  w.WriteHeader(412);
}

// The target stays relative, so that a tree served below some prefix (/de/css) redirects
// within that prefix.
void Redirect(http::ResponseWriter& w, const http::Request& r, std::string_view target) {
  const String& query = r.url().rawQuery;
  String location(r.context().arena().resource());
  location.reserve(target.size() + 1 + query.size());
  location.append(target);
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  w.Headers().Set("Location", location);
  w.WriteHeader(301);
}

// name as a relative URL path: percent-escaped (so "?", "#", "%", blanks and controls in a name
// stay part of the path), and behind "./" when its first segment holds a ":", which would
// otherwise read as a scheme ("a:b" would be a URL of scheme "a").
void AppendURLPath(String& out, std::string_view name) {
  std::size_t begin = out.size();
  http::EscapePath(name, out);
  std::string_view escaped = std::string_view(out).substr(begin);
  if (escaped.substr(0, escaped.find('/')).find(':') != std::string_view::npos) out.insert(begin, "./");
}

// The last segment of a path that does not end in "/".
std::string_view LastSegment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The listing of a folder, one link per entry:
//
//   <!doctype html>
//   <meta name="viewport" content="width=device-width">
//   <pre>
//   <a href="css/">css/</a>
//   <a href="favicon.png">favicon.png</a>
//   </pre>
//
// The hrefs are relative, which is why a folder is only listed at a path ending in "/".
void ServeListing(http::ResponseWriter& w, const embed::File& dir, Arena& arena) {
  String body(arena.resource());
  body.append("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n");
  String shown(arena.resource());
  for (const embed::DirEntry& e : dir.ReadDir()) {
    shown.assign(e.name);
    if (e.isDir) shown.push_back('/');
    body.append("<a href=\"");
    AppendURLPath(body, shown);
    body.append("\">");
    AppendHTMLEscaped(body, shown);
    body.append("</a>\n");
  }
  body.append("</pre>\n");
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

// "bytes A-B/SIZE"
void AppendContentRange(String& out, const ByteRange& r, std::int64_t size) {
  out.append("bytes ");
  AppendDecimal(out, r.start);
  out.push_back('-');
  AppendDecimal(out, r.start + r.length - 1);
  out.push_back('/');
  AppendDecimal(out, size);
}

// A fresh boundary per answer: 32 hex digits from a per-thread generator, so no lock is taken.
// The bodies are the site's own files, so unpredictability is not needed, only uniqueness.
constexpr std::size_t kBoundaryLen = 32;

void MakeBoundary(char (&out)[kBoundaryLen]) {
  thread_local std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  for (std::size_t i = 0; i < kBoundaryLen; i += 16) {
    std::uint64_t v = engine();
    for (std::size_t j = 0; j < 16; ++j, v >>= 4) out[i + j] = kHexDigits[v & 15];
  }
}

// A multipart/byteranges body, for "Range: bytes=0-4,10-14" on a 20-byte text file:
//
//   --BOUNDARY\r\n
//   Content-Range: bytes 0-4/20\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 0 to 4>\r\n
//   --BOUNDARY\r\n
//   Content-Range: bytes 10-14/20\r\n
//   Content-Type: text/plain; charset=utf-8\r\n
//   \r\n
//   <bytes 10 to 14>\r\n
//   --BOUNDARY--\r\n
//
// The CRLF before each later delimiter belongs to the delimiter, not to the part before it, so a
// part's bytes are exactly the range. Part headers come in this order, Content-Range first.
//
// All the framing is formed up front in one arena string, which gives the exact Content-Length
// before the header is committed; the ranges themselves go out by reference between the pieces.
struct Multipart {
  String framing;
  // framing[pieceEnd[i-1] .. pieceEnd[i]) goes before part i; the last piece closes the body.
  std::size_t pieceEnd[kMaxRanges + 1] = {};
  std::int64_t length = 0;  // of the whole body
};

void BuildMultipart(Multipart& m, const RangeSet& set, std::string_view boundary, std::string_view type,
                    std::int64_t size) {
  for (std::size_t i = 0; i < set.count; ++i) {
    if (i > 0) m.framing.append("\r\n");
    m.framing.append("--");
    m.framing.append(boundary);
    m.framing.append("\r\nContent-Range: ");
    AppendContentRange(m.framing, set.ranges[i], size);
    m.framing.append("\r\nContent-Type: ");
    m.framing.append(type);
    m.framing.append("\r\n\r\n");
    m.pieceEnd[i] = m.framing.size();
    m.length += set.ranges[i].length;
  }
  m.framing.append("\r\n--");
  m.framing.append(boundary);
  m.framing.append("--\r\n");
  m.pieceEnd[set.count] = m.framing.size();
  m.length += static_cast<std::int64_t>(m.framing.size());
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The form of a file an answer sends: its bytes, its tag and its coding.
struct Form {
  std::string_view data;
  std::string_view etag;
  Coding coding = Coding::kIdentity;
};

Form FormOf(const embed::FileData& file, Coding coding) {
  switch (coding) {
    case Coding::kBrotli: return {file.br.data, file.br.etag, coding};
    case Coding::kGzip: return {file.gzip.data, file.gzip.etag, coding};
    case Coding::kIdentity: break;
  }
  return {file.data, file.etag, coding};
}

// Which form of file the request accepts. Sets Vary for a file that has encoded forms.
Form ChooseForm(http::Header& out, const http::Request& r, const embed::FileData& file, bool compress) {
  if (!compress || (file.br.data.empty() && file.gzip.data.empty())) return FormOf(file, Coding::kIdentity);
  out.Set("Vary", "Accept-Encoding");
  if (!IsGetOrHead(r.method)) return FormOf(file, Coding::kIdentity);
  return FormOf(file, ChooseCoding(r.header().Get("Accept-Encoding"),
                                   {file.data.size(), file.br.data.size(), file.gzip.data.size()}));
}

// A file's answer: form and the ranges asked of it, validators, preconditions, type, length, body.
void ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view baseName,
                  const embed::FileData& file, const Options& options, std::string_view cacheControl) {
  const http::Header& in = r.header();
  http::Header& out = w.Headers();
  Arena& arena = r.context().arena();
  const bool getOrHead = IsGetOrHead(r.method);

  Form form = ChooseForm(out, r, file, options.compress);
  const std::string_view rangeHeader = in.Get("Range");
  RangeSet set = ParseRange(rangeHeader, static_cast<std::int64_t>(form.data.size()));
  // Several ranges go out as a multipart body, whose framing has no place to name the coding of
  // its parts; they are cut from the original instead.
  if (form.coding != Coding::kIdentity && set.outcome == RangeOutcome::kPartial && set.count > 1) {
    form = FormOf(file, Coding::kIdentity);
    set = ParseRange(rangeHeader, static_cast<std::int64_t>(form.data.size()));
  }
  const std::string_view data = form.data;
  // Without a lifetime no tag goes out, and then none may match either.
  std::string_view etag;
  if (options.maxAge) {
    etag = form.etag;
    out.Set("Cache-Control", cacheControl);
    if (!etag.empty()) out.Set("ETag", etag);
  }

  // Checked in the order of RFC 9110, 13.2.2. The date conditions (If-Unmodified-Since,
  // If-Modified-Since) need a modification time, which no file has, so they are skipped; and
  // without an entity tag only "*" can satisfy a list.
  if (std::string_view v = in.Get("If-Match"); !v.empty() && !ListMatches(v, etag, Compare::kStrong)) {
    FailPrecondition(w);
    return;
  }
  if (std::string_view v = in.Get("If-None-Match"); !v.empty() && ListMatches(v, etag, Compare::kWeak)) {
    // A 304 carries the validator and lifetime that refresh the client's stored copy.
    if (getOrHead) w.WriteHeader(304);
    else FailPrecondition(w);
    return;
  }
  // If-Range names a validator; unless it is the form's own strong tag, the range is dropped in
  // favour of the whole representation.
  if (std::string_view v = in.Get("If-Range"); getOrHead && !v.empty() && !IfRangeMatches(v, etag)) set = RangeSet{};

  // Sniffed, where it must be, from the original bytes.
  const std::string_view type = ContentTypeFor(baseName, file.data);
  out.Set("Content-Type", type);

  const auto size = static_cast<std::int64_t>(data.size());
  String scratch(arena.resource());
  switch (set.outcome) {
    case RangeOutcome::kMalformed: ServeError(w, 416, kInvalidRange); return;
    case RangeOutcome::kNoOverlap:
      scratch.append("bytes */");
      AppendDecimal(scratch, size);
      out.Set("Content-Range", scratch);
      ServeError(w, 416, kFailedToOverlap);
      return;
    case RangeOutcome::kWhole:
    case RangeOutcome::kPartial: break;
  }

  const bool head = r.method == "HEAD";
  if (form.coding != Coding::kIdentity) out.Set("Content-Encoding", CodingName(form.coding));
  out.Set("Accept-Ranges", "bytes");

  if (set.outcome == RangeOutcome::kWhole) {
    AppendDecimal(scratch, size);
    out.Set("Content-Length", scratch);
    w.WriteHeader(200);
    if (!head) w.WriteStatic(data);
    return;
  }

  if (set.count == 1) {
    const ByteRange& one = set.ranges[0];
    AppendContentRange(scratch, one, size);
    out.Set("Content-Range", scratch);
    scratch.clear();
    AppendDecimal(scratch, one.length);
    out.Set("Content-Length", scratch);
    w.WriteHeader(206);
    if (!head) w.WriteStatic(data.substr(static_cast<std::size_t>(one.start), static_cast<std::size_t>(one.length)));
    return;
  }

  char boundary[kBoundaryLen];
  MakeBoundary(boundary);
  const std::string_view b(boundary, kBoundaryLen);
  Multipart m{String(arena.resource())};
  BuildMultipart(m, set, b, type, size);
  scratch.append("multipart/byteranges; boundary=");
  scratch.append(b);
  out.Set("Content-Type", scratch);
  scratch.clear();
  AppendDecimal(scratch, m.length);
  out.Set("Content-Length", scratch);
  w.WriteHeader(206);
  if (head) return;
  const std::string_view framing = m.framing;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= set.count; ++i) {
    w.Write(framing.substr(at, m.pieceEnd[i] - at));
    at = m.pieceEnd[i];
    if (i < set.count) {
      const ByteRange& part = set.ranges[i];
      w.WriteStatic(data.substr(static_cast<std::size_t>(part.start), static_cast<std::size_t>(part.length)));
    }
  }
}

}  // namespace

FileServer::FileServer(embed::FS fs, Options options) : fs_(std::move(fs)), options_(options) {
  if (options_.maxAge) cacheControl_.append("public, max-age=").append(std::to_string(*options_.maxAge));
}

void FileServer::Serve(http::ResponseWriter& w, const http::Request& r) const {
  w.report.kind = options_.kind;
  Arena& arena = r.context().arena();
  String rooted(arena.resource());
  std::string_view path = r.url().path;
  if (!path.starts_with('/')) {
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }

  // Cleaned as a rooted path, the name never climbs above the served folder.
  String name(arena.resource());
  AppendCleanPath(name, path);

  // Before any look-up: the index page has one canonical address, its folder's.
  if (path.ends_with(kIndexPage)) {
    Redirect(w, r, "./");
    return;
  }

  const std::string_view relative = name == "/" ? std::string_view(".") : std::string_view(name).substr(1);
  // Borrowed: fs_ holds the tree for as long as this call runs.
  embed::File file;
  if (Error err = fs_.OpenBorrowed(relative, file)) {
    // A cleaned name is always a valid path; "invalid" can only mean a byte that the tree does
    // not allow in names, which names nothing either.
    if (err.Is(embed::ErrNotExist()) || err.Is(embed::ErrInvalid())) {
      ServeError(w, 404, kNotFound);
    } else {
      ServeError(w, 500, kInternalError);
    }
    return;
  }
  embed::FileInfo info = file.Stat();

  // Canonical addresses: a folder ends in "/", a file does not. Relative links in a listing and
  // in the pages of a folder resolve only against the canonical one.
  String target(arena.resource());
  if (info.isDir && !path.ends_with('/')) {
    AppendURLPath(target, LastSegment(path));
    target.push_back('/');
    Redirect(w, r, target);
    return;
  }
  if (!info.isDir && path.ends_with('/')) {
    // The first segment is "..", so no ":" rule is needed here.
    target.append("../");
    http::EscapePath(LastSegment(name), target);
    Redirect(w, r, target);
    return;
  }

  if (info.isDir) {
    String index(arena.resource());
    if (name != "/") {
      index.append(std::string_view(name).substr(1));
      index.push_back('/');
    }
    index.append(kIndexPage.substr(1));
    embed::File indexFile;
    if (fs_.OpenBorrowed(index, indexFile) || indexFile.IsDir()) {
      ServeListing(w, file, arena);
      return;
    }
    file = indexFile;
    info = file.Stat();
  }
  ServeContent(w, r, info.name, file.Data(), options_, cacheControl_);
}

}  // namespace platform::fileserver

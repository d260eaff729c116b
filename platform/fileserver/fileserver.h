#pragma once
// A handler that serves a compiled-in file tree: files with their type, byte ranges and the
// If-Match / If-None-Match / If-Range preconditions; folders as a link listing (or their
// index.html); canonical-path redirects. Every method is answered alike; HEAD gets no body.
//
// The tree has no modification times, so no Last-Modified is sent and the date preconditions are
// ignored. By default no ETag is sent either, and nothing is compressed (see Options). Bodies go
// out by reference (WriteStatic), never copied.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/embed/fs.h"
#include "platform/http/handler.h"

namespace platform::fileserver {

struct Options {
  // Answer a GET or HEAD for a file that has precompressed forms with the form that the request's
  // Accept-Encoding prefers (see ChooseCoding); every answer with such a file's content then
  // carries "Vary: Accept-Encoding", whichever form it holds.
  bool compress = false;
  // Seconds: a file's answers carry "Cache-Control: public, max-age=N" and the strong ETag of
  // the form sent, against which If-Match, If-None-Match and If-Range are then compared.
  std::optional<std::int64_t> maxAge;
  // The kind every answer reports to the server's counts (AnswerReport::kind).
  std::uint8_t kind = 0;
};

class FileServer final : public http::Handler {
 public:
  // Serves the tree of fs, with "/" as its root "."; holds no state between requests.
  explicit FileServer(embed::FS fs, Options options = {});

  // Reads the method, the URL path (and stores it with a leading "/" when it lacks one), the
  // raw query and the request headers; ignores the request context but for its arena.
  void Serve(http::ResponseWriter& w, const http::Request& r) const override;

 private:
  embed::FS fs_;
  Options options_;
  std::string cacheControl_;  // empty without maxAge
};

}  // namespace platform::fileserver

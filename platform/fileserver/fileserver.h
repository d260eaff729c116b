#pragma once
// A handler that serves a compiled-in file tree: files with their type, byte ranges and the
// If-Match / If-None-Match / If-Range preconditions; folders as a link listing (or their
// index.html); canonical-path redirects. Every method is answered alike; HEAD gets no body.
//
// The tree has no modification times and no entity tags, so no Last-Modified or ETag is sent and
// the date preconditions are ignored. Bodies go out by reference (WriteStatic), never copied.

#include "platform/embed/fs.h"
#include "platform/http/handler.h"

namespace platform::fileserver {

class FileServer final : public http::Handler {
 public:
  // Serves the tree of fs, with "/" as its root "."; holds no state between requests.
  explicit FileServer(embed::FS fs) : fs_(std::move(fs)) {}

  // Reads the method, the URL path (and stores it with a leading "/" when it lacks one), the
  // raw query and the request headers; ignores the request context but for its arena.
  void Serve(http::ResponseWriter& w, const http::Request& r) const override;

 private:
  embed::FS fs_;
};

}  // namespace platform::fileserver

#pragma once
// Start-up: the server record and the request pipeline.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/fileserver/fileserver.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/metrics/listener.h"
#include "platform/router/router.h"

namespace handlecontent {
class Handler;
}

namespace server {

struct Server {
  std::int64_t port = 0;
  // For both file servers (settings.h).
  platform::fileserver::Options files;

  // The whole request pipeline: request log, request path, root router (routes.cpp).
  platform::http::HandlerPtr RegisterRoutes() const;
  // The request-log wrapper around next (routes.cpp).
  platform::http::HandlerPtr loggingMiddleware(platform::http::HandlerPtr next) const;
};

// Reads PORT and the settings and builds the HTTP server with the pipeline and the time limits.
// With QM_METRICS set the server counts what it serves, and metricsAt (when given) gets the
// address for the metrics listener (metrics.h).
std::unique_ptr<platform::http::Server> NewServer(std::optional<platform::metrics::ListenAddress>* metricsAt = nullptr);

// The read, write and idle time limits NewServer sets; the other limits are the platform's.
platform::http::Limits serverLimits();

// The port that a PORT value names: base-10 with one optional sign, clamped to 64 bits; any
// other text (and 0) gives 8080.
std::int64_t ParsePort(const char* value);

// The site chain: language-prefix middleware in front of the site router (routes.cpp). In
// content mode (the build's content folder held a page) the site router holds the content
// handlers, which go to *contentPages when it is given, for the root router's sitemap.
platform::http::HandlerPtr registerOther(const platform::fileserver::Options& files = {},
                                         std::shared_ptr<const handlecontent::Handler>* contentPages = nullptr);

// One exact route per static file on the root router (static.cpp).
void registerStatic(platform::router::Router& root, const platform::fileserver::Options& files = {});

// A file server over a view of its own of the static set, for the site's fallback route
// (static.cpp).
platform::http::HandlerPtr newStaticFileServer(const platform::fileserver::Options& files = {});

}  // namespace server

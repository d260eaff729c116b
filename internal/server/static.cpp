#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/kind/kind.h"
#include "internal/server/server.h"
#include "platform/embed/fs.h"
#include "platform/fileserver/fileserver.h"
#include "platform/log/log.h"
#include "web/resource.h"

namespace server {

using platform::Error;

namespace {

platform::fileserver::Options Counted(platform::fileserver::Options options) {
  options.kind = kind::kFile;
  return options;
}

}  // namespace

void registerStatic(platform::router::Router& root, const platform::fileserver::Options& options) {
  platform::embed::FS fs = web::GetStaticFS();
  // One server for all the exact routes: it holds only its view, so sharing it is free.
  auto files = std::make_shared<const platform::fileserver::FileServer>(fs, Counted(options));

  Error err = fs.Walk(".", [&](std::string_view path, const platform::embed::DirEntry& entry, const Error& walkErr) {
    if (walkErr) return walkErr;
    if (entry.isDir) return Error();
    std::string route;
    route.reserve(1 + path.size());
    route.append("/").append(path);
    platform::log::Info("registering file", {platform::log::String("path", route)});
    // A name the router cannot take as a literal path (say, one holding a blank or braces) would
    // otherwise leave that file silently unserved; it is a build mistake, so start-up stops.
    return root.Handle(route, files);
  });
  if (err) {
    platform::log::Error("could not register static files", {platform::log::Err("err", err)});
    std::string text = err.Message();
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(2);
  }
}

platform::http::HandlerPtr newStaticFileServer(const platform::fileserver::Options& options) {
  return std::make_shared<const platform::fileserver::FileServer>(web::GetStaticFS(), Counted(options));
}

}  // namespace server

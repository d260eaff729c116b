#pragma once
// The site's static files, compiled into the program from web/static at build time.

#include "platform/embed/fs.h"

namespace web {

// The whole compiled-in set, rooted above its static folder: its paths are "static/...".
const platform::embed::FS& Static();

// A view of Static() re-rooted at "static", in which the files have the paths they are served
// under (css/output.css, favicon.png, ...). Each call gives a view of its own over the same
// bytes. Does not return when re-rooting fails: prints the error to stderr and exits with 2.
platform::embed::FS GetStaticFS();

}  // namespace web

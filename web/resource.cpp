#include "web/resource.h"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace web {
namespace generated {
// Defined in the source that web/package.cmake generates from web/static.
std::span<const platform::embed::FileData> staticFiles();
}  // namespace generated

const platform::embed::FS& Static() {
  static const platform::embed::FS set(platform::embed::MakeTree(generated::staticFiles()));
  return set;
}

platform::embed::FS GetStaticFS() {
  platform::embed::FS view(nullptr);
  if (platform::Error err = Static().Sub("static", view)) {
    // Nothing can be served without the set, and start-up has no one to hand the error to.
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(2);
  }
  return view;
}

}  // namespace web

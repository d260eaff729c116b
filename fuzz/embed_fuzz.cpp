// Path validation and Open on the compiled-in static set.
//
// Input: one byte of options, then a name (for the second view, a folder and a name joined by
// a NUL byte). Checked: Open accepts exactly the valid paths that exist; whatever a view of the
// static folder opens is the entry of the same name below "static" in the whole set, so no name
// reaches outside that folder; a file's size is that of its contents.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/embed/fs.h"
#include "web/resource.h"

namespace {

namespace embed = platform::embed;

[[noreturn]] void Fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

void CheckOpen(const embed::FS& view, std::string_view prefix, std::string_view name) {
  embed::File f;
  platform::Error err = view.Open(name, f);
  bool valid = embed::ValidPath(name);
  if (!valid && !err) Fail("an invalid path opened", name);
  if (err) return;

  // The same entry through the whole set, below the view's folder.
  std::string full(prefix);
  if (name != ".") full.append("/").append(name);
  embed::File same;
  if (web::Static().Open(full, same)) Fail("opened outside the view's folder", name);
  if (same.IsDir() != f.IsDir() || same.Contents().data() != f.Contents().data()) Fail("another entry opened", name);

  embed::FileInfo info = f.Stat();
  // "." is the view's own root: a folder of the set (named "." at the set's root), or even a
  // file when the view was rooted at one.
  std::string_view base = std::string_view(full).substr(full.rfind('/') + 1);
  if (info.name != base) Fail("stat names another entry", name);
  if (f.IsDir()) {
    auto entries = f.ReadDir();
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (!(entries[i - 1].name < entries[i].name)) Fail("listing out of order", name);
    return;
  }
  std::string_view contents = f.Contents();
  if (info.size != contents.size()) Fail("size differs from contents", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const embed::FS view = web::GetStaticFS();
  std::uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)embed::ValidPath(rest);

  if ((options & 1) == 0) {
    CheckOpen(view, "static", rest);
    return 0;
  }
  // A view of a view: Sub must keep to valid folder names, and the sub-view opens below it.
  std::size_t nul = rest.find('\0');
  std::string_view dir = rest.substr(0, nul);
  std::string_view name = nul == std::string_view::npos ? std::string_view(".") : rest.substr(nul + 1);
  embed::FS sub(nullptr);
  platform::Error err = view.Sub(dir, sub);
  if (!embed::ValidPath(dir) && !err) Fail("Sub took an invalid folder", dir);
  if (err) return 0;
  std::string prefix = dir == "." ? std::string("static") : "static/" + std::string(dir);
  CheckOpen(sub, prefix, name);
  return 0;
}

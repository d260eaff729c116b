"""What the dev loop shows of a failed build: ninja's output of a few failures that owners meet,
and the lines left of each."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from build import messages  # noqa: E402

ROOT = "/src/site"

CASES = [
    ("an error in a loop of a template: its line first, then where the loop was instantiated",
     f"""ninja: Entering directory `build/dev'
[1/6] Compiling template web/pages/index.html
[2/4] Building CXX object CMakeFiles/web_pages.dir/generated/web/pages/index.cpp.o
FAILED: CMakeFiles/web_pages.dir/generated/web/pages/index.cpp.o
/usr/bin/c++ -I{ROOT} -c {ROOT}/build/dev/generated/web/pages/index.cpp
{ROOT}/web/pages/index.html: In instantiation of ‘pages::Home::render(...) const::<lambda(const auto:20&)> [with auto:20 = page::Page]’:
{ROOT}/web/html/template.h:105:23:   required from ‘bool html::Out::Each(const Range&, Fn&&) [with Range = std::span<const page::Page>]’
{ROOT}/build/dev/generated/web/pages/index.cpp:14:20:   required from here
{ROOT}/web/pages/index.html:15:19: error: ‘const struct page::Page’ has no member named ‘Titel’; did you mean ‘Title’?
   15 |              {{{{ p.Titel }}}}</h2>
      |                 ~~^~~~~
      |                 Title
ninja: build stopped: subcommand failed.
""",
     """web/pages/index.html:15:19: error: ‘const struct page::Page’ has no member named ‘Titel’; did you mean ‘Title’?
   15 |              {{ p.Titel }}</h2>
      |                 ~~^~~~~
      |                 Title
web/pages/index.html: In instantiation of ‘pages::Home::render(...) const::<lambda(const auto:20&)> [with auto:20 = page::Page]’:
web/html/template.h:105:23:   required from ‘bool html::Out::Each(const Range&, Fn&&) [with Range = std::span<const page::Page>]’
build/dev/generated/web/pages/index.cpp:14:20:   required from here"""),
    ("an error in hand-written C++ keeps the compiler's order",
     f"""FAILED: x.o
/usr/bin/c++ -c {ROOT}/web/a.cpp
{ROOT}/web/a.cpp: In function ‘void f()’:
{ROOT}/web/a.cpp:3:4: error: ‘g’ was not declared in this scope
    3 |   g();
      |   ^
""",
     """web/a.cpp: In function ‘void f()’:
web/a.cpp:3:4: error: ‘g’ was not declared in this scope
    3 |   g();
      |   ^"""),
    ("a package that lacks a dependency: the check's message alone, without CMake's progress",
     f"""ninja: Entering directory `build/dev'
[0/2] Re-checking globbed directories...
-- GLOB mismatch!
[1/2] Re-running CMake...
-- Found the following ICU libraries:
--   uc (required): /usr/lib/x86_64-linux-gnu/libicuuc.so
CMake Error at cmake/package.cmake:71 (message):
  web/pages/page.html includes internal/handlers/handlehome/resource.h, but
  package web_pages does not stand on the package in
  internal/handlers/handlehome: add it to DEPS, or move the code
Call Stack (most recent call first):
  cmake/package.cmake:20 (qm_check_includes)
  CMakeLists.txt:60 (qm_package)


-- Configuring incomplete, errors occurred!
See also "{ROOT}/build/dev/CMakeFiles/CMakeOutput.log".
FAILED: build.ninja
/usr/bin/cmake --regenerate-during-build -S{ROOT} -B{ROOT}/build/dev
ninja: error: rebuilding 'build.ninja': subcommand failed
""",
     "web/pages/page.html includes internal/handlers/handlehome/resource.h, but package web_pages does not "
     "stand on the package in internal/handlers/handlehome: add it to DEPS, or move the code"),
    ("another CMake error keeps its place, and a status line that tells of the failure stays",
     """[1/2] Re-running CMake...
-- Checking for module 'libfoo'
--   No package 'libfoo' found
CMake Error at CMakeLists.txt:30 (pkg_check_modules):
  A required package was not found
""",
     """--   No package 'libfoo' found
CMake Error at CMakeLists.txt:30 (pkg_check_modules):
  A required package was not found"""),
]


class Messages(unittest.TestCase):
    def test_failures(self):
        for name, output, want in CASES:
            with self.subTest(name):
                self.assertEqual(messages(output, ROOT), want)


if __name__ == "__main__":
    unittest.main()

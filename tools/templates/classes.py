#!/usr/bin/python3
"""The classes that the site's templates name in a class attribute and the stylesheet has no rule
for. The element is then simply unstyled, which a misspelt or unknown utility class
(text-blurple-500) would leave unnoticed: each is a warning at its place.

  classes.py --root DIR --stylesheet FILE [TEMPLATE ...]

TEMPLATE is a path below --root (default: every .html file below web/, which the stylesheet
generator scans). Prints PATH:LINE:COL: warning: MESSAGE for each such class and exits with 0;
a template that does not compile is left to the build, which reports it.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing of the compiler lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compile  # noqa: E402
from source import Source, TemplateError  # noqa: E402

_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)
_STRING = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')
# A class in a selector, as the generator escapes it: hover\:underline, text-\[\#123456\], \32 xl.
_CLASS = re.compile(r"\.((?:\\[0-9a-fA-F]{1,6} ?|\\.|[\w-]|[^\x00-\x7f])+)")
_ESCAPE = re.compile(r"\\([0-9a-fA-F]{1,6}) ?|\\(.)")


def defined(css):
    """The class names that the selectors of the stylesheet css name."""
    css = _STRING.sub('""', _COMMENT.sub("", css))
    names = set()
    # What stands before each { since the last {, } or ; is a selector or an at-rule's prelude.
    for prelude in re.findall(r"([^{};]*)\{", css):
        if prelude.lstrip().startswith("@"):
            continue
        for m in _CLASS.finditer(prelude):
            names.add(_ESCAPE.sub(lambda e: chr(int(e.group(1), 16)) if e.group(1) else e.group(2), m.group(1)))
    return names


def warnings(root, paths, css):
    """PATH:LINE:COL: warning: lines for the classes of the templates at paths that css lacks."""
    names = defined(css)
    out = []
    for path in paths:
        try:
            t, _ = compile.compile_template(root, path)
        except TemplateError:
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            src = Source(path, f.read())
        for name, offset in t.classes:
            if name not in names:
                line, col = src.pos(offset)
                out.append(f"{path}:{line}:{col}: warning: class '{name}' is not in the stylesheet: nothing styles it")
    return out


def site_templates(root):
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, "web")):
        dirs.sort()
        found += [os.path.relpath(os.path.join(folder, f), root) for f in sorted(files) if f.endswith(".html")]
    return found


def main(argv):
    ap = argparse.ArgumentParser(description="Warns of template classes that the stylesheet lacks.")
    ap.add_argument("--root", required=True)
    ap.add_argument("--stylesheet", required=True)
    ap.add_argument("templates", nargs="*")
    args = ap.parse_args(argv)
    with open(args.stylesheet, encoding="utf-8") as f:
        css = f.read()
    for line in warnings(args.root, args.templates or site_templates(args.root), css):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""The template compiler: turns one template file into its component's header and source.

  compile.py --root DIR --out DIR [--source-name NAME] [--depfile FILE] TEMPLATE
  compile.py --root DIR --parts TEMPLATE     print the parts instead (what the tests compare)

TEMPLATE is a path below --root, as errors show it (web/pages/page.html). The header and the
source go to the same path below --out with .h and .cpp. The source is written on every run,
so that the build sees its step done; the header only when its text changes, so that what
includes it is not rebuilt for a change of markup. A fault of the template is reported as
PATH:LINE:COL: error: MESSAGE, and nothing is written.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing of the compiler lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import generate  # noqa: E402
import model  # noqa: E402
import parser  # noqa: E402
from output import write  # noqa: E402
from source import Source, TemplateError  # noqa: E402

EXTENSION = ".html"


def default_source_name(path):
    """The name a render error gives the template: its path below web/ (below the root for
    one outside web/), without the extension."""
    stem = path[: -len(EXTENSION)] if path.endswith(EXTENSION) else path
    return stem[len("web/"):] if stem.startswith("web/") else stem


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return Source(path, f.read())


def compile_template(root, path, source_name=None, out=None):
    """(template, files it depends on) of the template at root/path; raises TemplateError."""
    deps = [os.path.join(root, path)]

    def resolve(header):
        # A header that a template generates names the template beside it.
        if not header.endswith(".h"):
            return None
        other = header[:-2] + EXTENSION
        if other == path or not os.path.isfile(os.path.join(root, other)):
            return None
        # Of the other template only its declaration counts, and its generated header changes
        # exactly when that does: depending on the header, not the template, keeps a change of
        # the other's markup from rebuilding this one.
        generated = os.path.join(out, header) if out else ""
        deps.append(generated if generated and os.path.isfile(generated) else os.path.join(root, other))
        return parser.component_of(read(root, other))

    src = read(root, path)
    t = parser.parse(src, source_name or default_source_name(path), resolve)
    return t, deps


def main(argv):
    ap = argparse.ArgumentParser(description="Compiles a template file into its component.")
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", help="where the header and the source go; required unless --parts is given")
    ap.add_argument("--source-name")
    ap.add_argument("--depfile")
    ap.add_argument("--parts", action="store_true")
    ap.add_argument("template")
    args = ap.parse_args(argv)
    if not args.parts and not args.out:
        ap.error("--out is required unless --parts is given")
    try:
        t, deps = compile_template(args.root, args.template, args.source_name, args.out)
    except TemplateError as e:
        print(e, file=sys.stderr)
        return 1
    if args.parts:
        print("\n".join(model.describe(t.body)))
        return 0
    stem = args.template[: -len(EXTENSION)]
    out_h = os.path.join(args.out, stem + ".h")
    out_cpp = os.path.join(args.out, stem + ".cpp")
    write(out_h, generate.header(t), only_if_changed=True)
    text = generate.source(t, stem + ".h", os.path.abspath(os.path.join(args.root, args.template)),
                           os.path.abspath(out_cpp))
    write(out_cpp, text, only_if_changed=False)
    if args.depfile:
        listed = " ".join(os.path.abspath(f) for f in deps)
        write(args.depfile, f"{os.path.abspath(out_cpp)}: {listed}\n", only_if_changed=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""The content compiler: Markdown files with TOML front matter into C++ units of fixed text.

  compile.py page --root DIR --content DIR --out DIR [--drafts] [--languages de,en] FILE
      one file (FILE below --content): OUT/pages/FILE.cpp with its HTML (none for a draft
      without --drafts), and OUT/pages/FILE.json, its facts for the index, rewritten only when
      they change
  compile.py index --root DIR --content DIR --out DIR [--drafts] [--languages de,en] FACTS...
      the checks across files and OUT/index.cpp: the site's tables, feeds and sitemap

--content is relative to --root (as errors show it) or absolute. A fault is reported as
PATH:LINE:COL: error: MESSAGE, and nothing is written; a warning in the same form lets the build
go on.
"""

import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing of the compiler lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Shared with the template compiler; appended, so that this folder's modules come first.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "templates"))

import page  # noqa: E402
from output import write  # noqa: E402
from faults import ContentError  # noqa: E402
# The index step's modules (generate, index, and through them the XML and URL helpers) are
# imported by that step alone: the page step runs on every save of a page in the dev loop.

ROBOTS = "web/static/robots.txt"


def origin(root):
    """The site's origin: the Host line of robots.txt, which the assets script writes."""
    with open(os.path.join(root, ROBOTS), encoding="utf-8") as f:
        for line in f:
            if line.startswith("Host: "):
                return line[len("Host: "):].strip()
    raise ContentError(ROBOTS, 1, 1, "no Host line: the feed and the sitemap need the site's origin")


def build_site(root, facts_list, drafts, languages):
    """The site of these facts, checked; raises ContentError."""
    import index

    s = index.Site(languages, origin(root))
    for facts in sorted(facts_list, key=lambda f: f["path"]):
        s.add(facts, drafts)
    s.check_links()
    return s


def main(argv):
    ap = argparse.ArgumentParser(description="Compiles Markdown content files.")
    ap.add_argument("step", choices=["page", "index"])
    ap.add_argument("--root", required=True)
    ap.add_argument("--content", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--languages", default="de,en", help="the supported codes, the default first")
    ap.add_argument("--drafts", action="store_true")
    ap.add_argument("files", nargs="*")
    args = ap.parse_intermixed_args(argv)
    languages = args.languages.split(",")
    try:
        if args.step == "page":
            for rel in args.files:
                facts, html = page.compile_page(args.root, args.content, rel, languages)
                stem = os.path.join(args.out, "pages", rel[: -len(".md")])
                write(stem + ".json", page.facts_text(facts), only_if_changed=True)
                # A draft's text stays out of a build that leaves drafts out, not only its tables:
                # the unit is linked all the same, and its bytes would be in the executable.
                shown = html if args.drafts or not facts["draft"] else ""
                write(stem + ".cpp", page.source(facts, shown), only_if_changed=False)
        else:
            facts_list = []
            for path in args.files:
                with open(path, encoding="utf-8") as f:
                    facts_list.append(json.load(f))
            s = build_site(args.root, facts_list, args.drafts, languages)
            for w in s.warnings:
                print(w, file=sys.stderr)
            import generate

            write(os.path.join(args.out, "index.cpp"), generate.source(s), only_if_changed=False)
    except ContentError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The content compiler on small content folders: what each gives (HTML, tile and feed order,
the sitemap), or the error it must stop with, at its line and column."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import compile  # noqa: E402
import generate  # noqa: E402
import page  # noqa: E402
from faults import ContentError  # noqa: E402

LANGUAGES = ["de", "en"]
ORIGIN = "https://example.test"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fm(*lines, body="Text.\n"):
    return "+++\n" + "".join(line + "\n" for line in lines) + "+++\n" + body


# Each case: the files of the folder, then what must hold of the site they make.
OUTPUT = [
    ("Markdown with GFM tables, strikethrough, heading ids and raw HTML as written",
     {"a.de.md": fm('title = "A"', body="# Über uns\n\n| x | y |\n|---|---|\n| 1 | ~~2~~ |\n\n<aside>roh</aside>\n")},
     lambda s, html: html["a.de.md"] == ('<h1 id="über-uns">Über uns</h1>\n<table>\n<thead>\n<tr>\n<th>x</th>\n'
                                         '<th>y</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td><s>2</s></td>\n'
                                         '</tr>\n</tbody>\n</table>\n<aside>roh</aside>\n')),
    ("tiles by weight, then newest date, then uid; only the language's own pages",
     {"b.de.md": fm('title = "B"', "date = 2026-01-02"), "c.de.md": fm('title = "C"', "date = 2026-01-02"),
      "d.de.md": fm('title = "D"', "weight = -1"), "e.de.md": fm('title = "E"', "date = 2026-03-01"),
      "f.en.md": fm('title = "F"')},
     lambda s, html: [f["uid"] for f in s.tiles("de")] == ["d", "e", "b", "c"] and
     [f["uid"] for f in s.tiles("en")] == ["f"]),
    ("the feed: dated pages of the language, newest first, times compared in UTC",
     {"early.de.md": fm('title = "E"', "date = 2026-05-01T23:30:00-02:00"),
      "late.de.md": fm('title = "L"', "date = 2026-05-02T00:30:00+02:00"), "undated.de.md": fm('title = "U"')},
     lambda s, html: [f["uid"] for f in s.feed_entries("de")] == ["early", "late"] and
     "<updated>2026-05-01T23:30:00-02:00</updated>" in s.feed_head("de")),
    ("a page in one language and one in two: the sitemap names each written version and its alternates",
     {"a.de.md": fm('title = "A"'), "a.en.md": fm('title = "A"'), "b.de.md": fm('title = "B & b"')},
     lambda s, html: (f'<url><loc>{ORIGIN}/de/b</loc><xhtml:link rel="alternate" hreflang="de" href="{ORIGIN}/de/b"/></url>'
                      in s.sitemap()) and f"<loc>{ORIGIN}/en/b</loc>" not in s.sitemap() and
     s.sitemap().count(f'hreflang="en" href="{ORIGIN}/en/a"') == 2),
    ("a draft stays out unless drafts are built; _index gives the home, not a page",
     {"a.de.md": fm('title = "A"', "draft = true"), "_index.de.md": fm('title = "Start"')},
     lambda s, html: s.uids() == [] and s.home_title("de") == "Start"),
    ("the feed's CDATA cannot be ended by the page's own text",
     {"a.de.md": fm('title = "A"', "date = 2026-01-01", body="<div>]]></div>\n")},
     lambda s, html: "]]]]><![CDATA[>" in page.source({"symbol": "p", "path": "a"}, html["a.de.md"])),
]

ERRORS = [
    ("no front matter", {"a.de.md": "# A\n"}, 'content/a.de.md:1:1: error: no front matter: the file must begin with a line "+++"'),
    ("unclosed front matter", {"a.de.md": '+++\ntitle = "A"\n'}, 'content/a.de.md:1:1: error: unclosed front matter: no line "+++" ends it'),
    ("front matter that is not TOML", {"a.de.md": fm('description = ""', 'title "A"')},
     "content/a.de.md:3:7: error: front matter is not TOML: expected '=' after a key in a key/value pair"),
    ("no title", {"a.de.md": fm("weight = 1")}, 'content/a.de.md:1:1: error: the front matter has no title: title = "..." is required'),
    ("a wrong type", {"a.de.md": fm('title = "A"', 'weight = "3"')}, "content/a.de.md:3:1: error: 'weight' must be an integer, not a text"),
    ("a boolean is no weight", {"a.de.md": fm('title = "A"', "  weight = true")},
     "content/a.de.md:3:3: error: 'weight' must be an integer, not a boolean"),
    ("a date that is a time of day", {"a.de.md": fm('title = "A"', "date = 10:00:00")},
     "content/a.de.md:3:1: error: 'date' must be a TOML date or date-time, not a time of day"),
    ("an unknown key", {"a.de.md": fm('title = "A"', 'tilte = "B"')},
     "content/a.de.md:3:1: error: unknown key 'tilte': the keys are title, description, date, cover, weight, draft"),
    ("an unknown table", {"a.de.md": fm('title = "A"', "[extra]", "x = 1")},
     "content/a.de.md:3:1: error: unknown key 'extra': the keys are title, description, date, cover, weight, draft"),
    ("an unsupported language", {"a.fr.md": fm('title = "A"')},
     "content/a.fr.md:1:1: error: unsupported language 'fr' in the file name: the languages are de, en"),
    ("no language", {"a.md": fm('title = "A"')},
     "content/a.md:1:1: error: the file name must be <uid>.<lang>.md, with lang one of de, en"),
    ("a uid that is no valid segment", {"a b.de.md": fm('title = "A"')},
     "content/a b.de.md:1:1: error: 'a b' is no valid page address: a uid is letters, digits and - . _ ~, beginning with a letter or digit"),
    ("a uid that the site's feed takes", {"feed.xml.de.md": fm('title = "A"')},
     "content/feed.xml.de.md:1:1: error: the uid 'feed.xml' is taken by the site's own /de/feed.xml"),
    ("two files for one uid and language", {"a.de.md": fm('title = "A"'), "old/a.de.md": fm('title = "A"')},
     "content/old/a.de.md:1:1: error: a second file for the page 'a' in de: content/a.de.md is that page already"),
    ("a cover that names no file", {"a.de.md": fm('title = "A"', 'cover = "/images/nope.jpg"')},
     "content/a.de.md:3:1: error: cover '/images/nope.jpg' names no file of the static set (web/static/images/nope.jpg)"),
    ("a cover outside the static set", {"a.de.md": fm('title = "A"', 'cover = "/../robots.txt"')},
     "content/a.de.md:3:1: error: cover '/../robots.txt' names no file of the static set (web/static/../robots.txt)"),
    ("a cover over plain http", {"a.de.md": fm('title = "A"', 'cover = "http://x.test/a.jpg"')},
     "content/a.de.md:3:1: error: cover 'http://x.test/a.jpg' is neither a path of the static set (/images/...) nor an https: address"),
    ("a link to a page that does not exist", {"a.de.md": fm('title = "A"', body="Text\nand [x](/de/nope).\n")},
     "content/a.de.md:5:9: error: link to /de/nope, a page that does not exist: no file makes it"),
    ("a link to a page that does not exist, with a final slash", {"a.de.md": fm('title = "A"', body="[x](/en/nope/)\n")},
     "content/a.de.md:4:5: error: link to /en/nope/, a page that does not exist: no file makes it"),
    ("a link to a draft of a release build", {"a.de.md": fm('title = "A"', body="[x](/en/b)\n"),
                                               "b.de.md": fm('title = "B"', "draft = true")},
     "content/a.de.md:4:5: error: link to /en/b, a page that does not exist: it is a draft, left out of this build"),
]


class Compiler(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        self.write("web/static/robots.txt", f"User-agent: *\nAllow: /\n\n# Host\nHost: {ORIGIN}\n")
        self.write("web/static/images/x.jpg", "jpeg")

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def build(self, files, drafts=False):
        """(site, HTML by file) of a folder content/ holding files; raises ContentError."""
        for name, text in files.items():
            self.write(os.path.join("content", name), text)
        facts, html = [], {}
        for name in sorted(files):
            f, h = page.compile_page(self.root, "content", name, LANGUAGES)
            facts.append(f)
            html[name] = h
        return compile.build_site(self.root, facts, drafts, LANGUAGES), html

    def test_output(self):
        for name, files, holds in OUTPUT:
            with self.subTest(name):
                s, html = self.build(files)
                self.assertTrue(holds(s, html))
                generate.source(s)  # every site makes an index

    @unittest.skipUnless(os.environ.get("QM_CXX"), "QM_CXX names no C++ compiler")
    def test_the_index_of_a_large_site_compiles(self):
        # A thousand pages in two languages make a sitemap longer than the compiler will count
        # in a constant expression (262,144 steps): the index must compile all the same.
        s, _ = self.build({f"p{n}.{lang}.md": fm(f'title = "P{n}"', "date = 2026-01-01")
                           for n in range(1000) for lang in LANGUAGES})
        self.assertGreater(len(s.sitemap()), 262144)
        self.write("index.cpp", generate.source(s))
        run = subprocess.run([os.environ["QM_CXX"], "-std=c++20", "-fsyntax-only", "-I", ROOT,
                              os.path.join(self.root, "index.cpp")], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])

    def test_errors(self):
        for name, files, want in ERRORS:
            with self.subTest(name):
                with self.assertRaises(ContentError) as raised:
                    self.build(files)
                self.assertEqual(str(raised.exception), want)

    def test_links(self):
        # Links that reach a page pass: another language's version, a home, the feed, a file;
        # an anchor that the page lacks only warns.
        s, _ = self.build({"a.de.md": fm('title = "A"', body="## Teil eins\n"),
                           "b.en.md": fm('title = "B"', body="[1](/en/a) [2](/de/) [3](/en/feed.xml) [4](/de/css/x.css) "
                                                           "[5](https://x.test/de/nope) [6](/de/a#teil-eins) [7](#nah)\n"
                                                           "[8](/de/a#teil-zwei)\n")})
        self.assertEqual(s.warnings, ["content/b.en.md:4:112: warning: link to #nah: no heading of content/b.en.md has that id",
                                      "content/b.en.md:5:5: warning: link to #teil-zwei: no heading of content/a.de.md has that id"])

    def test_drafts_in_a_dev_build(self):
        s, _ = self.build({"a.de.md": fm('title = "A"', body="[x](/de/b)\n"), "b.de.md": fm('title = "B"', "draft = true")},
                          drafts=True)
        self.assertEqual(s.uids(), ["a", "b"])

    def test_a_drafts_text_is_in_no_build_that_leaves_drafts_out(self):
        self.write("content/a.de.md", fm('title = "A"', "draft = true", body="Geheimer Entwurf\n"))
        for drafts, shown in ((["--drafts"], True), ([], False)):
            out = os.path.join(self.root, "out" + "".join(drafts))
            self.assertEqual(compile.main(["page", "--root", self.root, "--content", "content", "--out", out,
                                           *drafts, "a.de.md"]), 0)
            with open(os.path.join(out, "pages", "a.de.cpp"), encoding="utf-8") as f:
                self.assertEqual("Geheimer Entwurf" in f.read(), shown, drafts)

    def test_a_file_not_in_utf8_is_reported_at_its_first_such_byte(self):
        full = os.path.join(self.root, "content", "a.de.md")
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(fm('title = "A"', body="Grüße und Mä\n").encode("latin-1"))
        with self.assertRaises(ContentError) as raised:
            page.compile_page(self.root, "content", "a.de.md", LANGUAGES)
        self.assertEqual(str(raised.exception),
                         "content/a.de.md:4:3: error: byte 0xfc is not UTF-8: save the file as UTF-8")

    def test_main_reports_in_the_compilers_form_and_writes_nothing(self):
        self.write("content/a.de.md", fm('title = 3'))
        out = os.path.join(self.root, "out")
        args = ["page", "--root", self.root, "--content", "content", "--out", out, "a.de.md"]
        self.assertEqual(compile.main(args), 1)
        self.assertFalse(os.path.exists(out))

    def test_readme_shows_the_example_site_as_it_is(self):
        # README's page in two languages is the example site's, which content.example_build builds.
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for name in ("moor.de.md", "moor.en.md"):
            with open(os.path.join(root, "examples/content", name), encoding="utf-8") as f:
                self.assertIn("```markdown\n" + f.read() + "```\n", readme)


if __name__ == "__main__":
    unittest.main()

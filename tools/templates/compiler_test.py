"""The template compiler on small templates: the parts each gives, or the error it must stop
with, at its line and column."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import classes  # noqa: E402
import compile  # noqa: E402
import model  # noqa: E402
from model import Expr, Link  # noqa: E402
from source import TemplateError  # noqa: E402

HEAD = "{{component t::T}}\n{{param std::string_view x}}\n"

# Another template in the same tree, whose component the cases may render.
TILE = "{{component c::Tile}}\n{{param std::string_view src}}\n<div>{{children}}</div>\n"

PARTS = [
    ("fixed markup is sent as written",
     "<p class='a  b'>x &amp; y</p>",
     ["text \"<p class='a  b'>x &amp; y</p>\""]),
    ("a line break and its blanks are dropped between tags, and count as one blank in a tag",
     "<div\n    class=\"a\"\n    id=\"b\"\n>\n  <span>one two</span>\n</div>",
     ["text '<div class=\"a\" id=\"b\"><span>one two</span></div>'"]),
    ("a line break between two words of text is one blank, beside a tag or a block none",
     "<p>beschäftigen mich\n   vor allem {{ x }}\n  und\n{{/* why */}}\n  {{ x }}<b>a</b>\n  b\n  <i>c</i>\n  {{if x.empty()}}\n  d{{end}}\n  e</p>",
     ["text '<p>beschäftigen mich vor allem '", "expr x @4:17", "text ' und '", "expr x @7:6",
      "text '<b>a</b>b<i>c</i>'", "if x.empty()", "  text 'd'", "text 'e</p>'"]),
    ("a comment inside a tag leaves no blank before its end",
     "<a class=\"x\"\n  {{/* why */}}\n  >y</a>",
     ["text '<a class=\"x\">y</a>'"]),
    ("expressions are placed at their code's first character",
     "<h2>{{ x }}</h2>\n<p title=\"{{x}}\">\n  {{   x.substr(1) }}</p>",
     ["text '<h2>'", "expr x @3:8", "text '</h2><p title=\"'", "expr x @4:13",
      "text '\">'", "expr x.substr(1) @5:8", "text '</p>'"]),
    ("a link value is the whole href value, its pieces joined",
     "<a href=\"{{link \"/\", x}}\">a</a>",
     ["text '<a href=\"'", "link \"/\", x @3:17", "text '\">a</a>'"]),
    ("comments and build-time texts merge into the fixed text around them",
     "<a>{{/* the name */}}{{fixed SITE}}</a>",
     ["text '<a>{SITE}</a>'"]),
    ("loops, conditions and children nest, each with its own parts",
     "<ul>{{each item in t::Items(ctx)}}<li>{{if item.empty()}}-{{else}}{{ item }}{{end}}</li>{{end}}</ul>{{children}}",
     ["text '<ul>'", "each item in t::Items(ctx)", "  text '<li>'", "  if item.empty()", "    text '-'",
      "  else", "    expr item @3:70", "  text '</li>'", "text '</ul>'", "children"]),
    ("a nested component takes the markup up to its end as its children",
     "{{include \"web/c/tile.h\"}}\n{{render c::Tile(x)}}<b>{{ x }}</b>{{end}}{{render c::Tile(x) /}}",
     ["render c::Tile(x) with", "  text '<b>'", "  expr x @4:28", "  text '</b>'", "render c::Tile(x)"]),
    ("a raw element's end tag is found in any case, and the markup goes on after it",
     "<script>a</SCRIPT><p>{{ x }}</p>",
     ["text '<script>a</SCRIPT><p>'", "expr x @3:25", "text '</p>'"]),
    ("a line break right before /> leaves no blank, as before >",
     "<br\n/><img src=\"a\"\n  />",
     ["text '<br/><img src=\"a\"/>'"]),
    ("names other than parameters are written with their namespace",
     "{{ std::string_view(x) }}{{ t::Other(ctx, \"y\").text }}",
     ["expr std::string_view(x) @3:4", "expr t::Other(ctx, \"y\").text @3:29"]),
]

ERRORS = [
    ("an unclosed expression", "<p>\n  <b>{{ x </b></p>", "4:6: error: unclosed {{: no }} before the end of the file"),
    ("an expression left open before the next", "<p>{{ x </p><p>{{ x }}</p>", "3:4: error: unclosed {{: a new {{ begins before its }}"),
    ("an unknown component", "<p>{{render c::Card(x)}}</p>{{end}}",
     "3:13: error: unknown component 'c::Card': no template included here makes it ({{include}} the header of its template)"),
    ("a link value outside href", "<img src=\"{{link x}}\">",
     "3:11: error: link value outside href: {{link ...}} is the whole value of an href attribute"),
    ("a link value in text", "<p>{{link x}}</p>",
     "3:4: error: link value outside href: {{link ...}} is the whole value of an href attribute"),
    ("an href with a plain expression", "<a href=\"/{{ x }}\">a</a>",
     "3:11: error: an href value is a link value: write {{link ...}}"),
    ("an href named in capitals with a plain expression", "<a HREF=\"{{ x }}\">a</a>",
     "3:10: error: an href value is a link value: write {{link ...}}"),
    ("fixed text before a link", "<a href=\"/{{link x}}\">a</a>",
     "3:11: error: a link value is the whole href value: nothing may stand before {{link}}"),
    ("fixed text after a link", "<a href=\"{{link x}}/a\">a</a>",
     "3:20: error: a link value is the whole href value: its closing quote must follow {{link}}"),
    ("a parameter that is not declared", "<p>{{ x + y }}</p>",
     "3:11: error: 'y' is not a parameter: declare it with {{param TYPE y}}, or write it with its namespace"),
    ("an element opened in a loop and closed after it", "<ul>{{each i in t::L()}}<li>{{ i }}{{end}}</li></ul>",
     "3:36: error: mismatched markup: <li> opened at 3:25 is not closed before the {{end}} of this {{each}}"),
    ("an element closed in a loop that it did not open", "<ul>{{each i in t::L()}}</ul><ul>{{end}}</ul>",
     "3:25: error: mismatched markup: </ul> closes an element opened outside this block"),
    ("a loop's end inside a tag", "{{each i in t::L()}}<a class=\"{{ i }}\" {{end}}>",
     "3:40: error: {{end}} stands between tags, not inside one"),
    ("mismatched end tags", "<div><span></div></span>",
     "3:12: error: mismatched markup: </div> where <span> opened at 3:6 must be closed"),
    ("an element never closed", "<div><p>a</p>", "3:1: error: mismatched markup: <div> is never closed"),
    ("a block never closed", "{{if x.empty()}}<p></p>", "3:1: error: {{if}} is never closed with {{end}}"),
    ("an end without a block", "<p></p>{{end}}", "3:8: error: {{end}} closes nothing: no {{each}}, {{if}} or {{render}} is open"),
    ("an expression inside a script", "<script>var a = '{{ x }}';</script>",
     "3:18: error: an expression inside <script>: escaping does not make it safe there"),
    ("an expression between attributes", "<p {{ x }}>a</p>",
     "3:4: error: an expression stands in text or in a quoted attribute value"),
    ("a directive after the markup", "<p></p>{{param int y}}", "3:8: error: {{param}} belongs at the top of the file, before the markup"),
    ("a parameter named as the generated code's own names", "", "2:1: error: 'ctx' is taken by the generated code: name the parameter otherwise",
     "{{component t::T}}\n{{param int ctx}}\n"),
]


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))



# A stylesheet as the generator writes it: classes escaped, rules inside at-rules, a comment.
STYLESHEET = (r"/*! banner .not-a-class */@layer utilities{.flex{display:flex}.text-\[\#123456\]{color:#123456}"
              r".\32 xl\:p-4{padding:1rem}@media (hover:hover){.hover\:underline:hover{text-decoration:underline}}"
              r".a.b>.c{margin:.5rem;background:url('x.y{z')}}")


def placed(parts):
    """(code, line, col) of every expression and link value among parts, nested ones too."""
    for p in parts:
        if isinstance(p, (Expr, Link)):
            yield p.code, p.line, p.col
        for sub in (getattr(p, "body", None), getattr(p, "then", None), getattr(p, "otherwise", None),
                    getattr(p, "children", None)):
            yield from placed(sub or [])


class Compiler(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.write("web/c/tile.html", TILE)

    def write(self, path, text):
        full = os.path.join(self.tmp.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def compile(self, body, head=HEAD):
        self.write("web/t/t.html", head + body)
        return compile.compile_template(self.tmp.name, "web/t/t.html")[0]

    def test_parts(self):
        for name, body, want in PARTS:
            with self.subTest(name):
                self.assertEqual(model.describe(self.compile(body).body), want)

    def test_errors(self):
        for name, body, want, *head in ERRORS:
            with self.subTest(name):
                with self.assertRaises(TemplateError) as raised:
                    self.compile(body, *head)
                self.assertEqual(str(raised.exception), "web/t/t.html:" + want)

    @unittest.skipUnless(os.environ.get("QM_CXX"), "QM_CXX names no C++ compiler")
    def test_cxx_errors_point_into_the_template(self):
        # The C++ of an expression is checked by the C++ compiler; its error is placed at the
        # expression's line and column in the template, not in the generated source.
        self.write("web/t/t.html", HEAD + "<ul>\n  <li>{{ x.sizee() }}</li></ul>\n")
        out = os.path.join(self.tmp.name, "out")
        self.assertEqual(compile.main(["--root", self.tmp.name, "--out", out, "web/t/t.html"]), 0)
        run = subprocess.run([os.environ["QM_CXX"], "-std=c++20", "-fsyntax-only", "-I", ROOT, "-I", out,
                              os.path.join(out, "web/t/t.cpp")], capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(os.path.join(self.tmp.name, "web/t/t.html") + ":4:12: error:", run.stderr)


    def test_out_is_required_unless_the_parts_are_printed(self):
        self.write("web/t/t.html", HEAD + "<p></p>")
        err = io.StringIO()
        with self.assertRaises(SystemExit) as raised, contextlib.redirect_stderr(err):
            compile.main(["--root", self.tmp.name, "web/t/t.html"])
        self.assertEqual(raised.exception.code, 2)
        self.assertIn("--out is required unless --parts is given", err.getvalue())
        with contextlib.redirect_stdout(io.StringIO()) as parts:
            self.assertEqual(compile.main(["--root", self.tmp.name, "--parts", "web/t/t.html"]), 0)
        self.assertEqual(parts.getvalue(), "text '<p></p>'\n")

    def test_site_expressions_are_placed_at_their_code(self):
        # A render error names the line and column of its expression's code, in each of the
        # site's templates as they stand (a page added to the layout moves them, and this follows).
        for path in classes.site_templates(ROOT):
            with self.subTest(path):
                t, _ = compile.compile_template(ROOT, path)
                with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                    lines = f.read().split("\n")
                for code, line, col in placed(t.body):
                    self.assertTrue(lines[line - 1][col - 1:].startswith(code.split("\n")[0]), f"{code} @{line}:{col}")

    def test_classes_the_stylesheet_lacks_are_warned_of_at_their_place(self):
        self.write("web/t/t.html", HEAD + '<p class="flex text-blurple-500\n    hover:underline">'
                   '<b class="2xl:p-4 {{ x }} a{{ x }} b c">a</b><i class=\'text-[#123456] nope\'></i></p>\n')
        self.assertEqual(classes.warnings(self.tmp.name, ["web/t/t.html", "web/c/tile.html"], STYLESHEET), [
            "web/t/t.html:3:16: warning: class 'text-blurple-500' is not in the stylesheet: nothing styles it",
            "web/t/t.html:4:92: warning: class 'nope' is not in the stylesheet: nothing styles it",
        ])

    def test_readme_walks_through_the_example_that_is_tested(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        with open(os.path.join(ROOT, "tools/templates/example/about.html"), encoding="utf-8") as f:
            example = f.read()
        self.assertIn("```html\n" + example + "```\n", readme)


if __name__ == "__main__":
    unittest.main()

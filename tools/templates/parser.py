"""Reads a template file into its component's declaration and its parts, and rejects what
would not compile or not be safe, at the place it stands."""

import re

import cxx
import lexer
from markup import MarkupScan, Place
from model import Children, Each, Expr, Fixed, If, Link, Param, Render, Template, Text

DIRECTIVES = {"component", "param", "header", "include"}
BLOCKS = {"each", "if", "render"}
# Names the generated code uses itself, so no parameter may take them.
RESERVED = {"ctx", "out", "w", "parent", "render"} | DIRECTIVES | BLOCKS | {"else", "end", "children", "link", "fixed"}

_HEADER = re.compile(r'"[^"]+"|<[^>]+>')
_PARAM = re.compile(r"(.*\S)\s+([A-Za-z_]\w*)", re.DOTALL)
_EACH = re.compile(r"each\s+([A-Za-z_]\w*)\s+in\s+(\S.*)", re.DOTALL)
_CALL = re.compile(r"((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)\s*\((.*)\)", re.DOTALL)


def component_of(source):
    """The qualified component name a template declares, reading its directives only; None
    when it declares none."""
    for tok in lexer.tokens(source):
        if isinstance(tok, lexer.Markup):
            if tok.text.strip():
                return None
            continue
        word, rest = _split(tok.body)
        if word == "component":
            return rest.strip()
    return None


def parse(source, source_name, resolve):
    """The Template of source. resolve(header) gives the qualified name of the component whose
    generated header that is, or None when no template makes it."""
    return _Parser(source, source_name, resolve).run()


def _split(body):
    body = body.strip()
    m = re.match(r"[A-Za-z_]\w*|/\*", body)
    if not m:
        return "", body
    return m.group(), body[m.end():]


class _Frame:
    def __init__(self, kind, node, body, saved, scope, depth, offset):
        self.kind, self.node, self.body = kind, node, body
        self.saved, self.scope, self.depth, self.offset = saved, scope, depth, offset


class _Parser:
    def __init__(self, source, source_name, resolve):
        self.src = source
        self.t = Template(source.path, source_name)
        self.resolve = resolve
        self.markup = MarkupScan(source)
        self.known = {}      # qualified component name -> header
        self.comment = ""    # the last comment, for the directive after it
        self.in_body = False

    def run(self):
        root = _Frame("file", None, self.t.body, 0, set(), 0, 0)
        self.frames = [root]
        for tok in lexer.tokens(self.src):
            if isinstance(tok, lexer.Markup):
                self.markup_piece(tok)
            else:
                self.tag(tok)
        if len(self.frames) > 1:
            f = self.frames[-1]
            raise self.src.error(f.offset, f"{{{{{f.kind}}}}} is never closed with {{{{end}}}}")
        self.markup.finish(len(self.src.text))
        self.t.classes = self.markup.classes
        if not self.t.name:
            raise self.src.error(0, "no {{component NAMESPACE::Name}} names this template's component")
        return self.t

    # --- fixed markup

    def markup_piece(self, tok):
        if not self.in_body:
            if not tok.text.strip():
                return
            self.in_body = True
        self.add_text(self.markup.feed(tok.text, tok.offset))

    def add_text(self, piece):
        if not piece:
            return
        body = self.frames[-1].body
        if body and isinstance(body[-1], Text):
            last = body[-1].pieces
            if isinstance(piece, str) and last and isinstance(last[-1], str):
                last[-1] += piece
            else:
                last.append(piece)
        else:
            body.append(Text([piece]))

    # --- tags

    def tag(self, tok):
        word, rest = _split(tok.body)
        if word == "/*":
            self.comment = " ".join(tok.body[2:-2].split())
            return
        if word in DIRECTIVES:
            if self.in_body:
                raise self.src.error(tok.offset, f"{{{{{word}}}}} belongs at the top of the file, before the markup")
            getattr(self, "directive_" + word)(rest.strip(), tok)
            self.comment = ""
            return
        self.comment = ""
        self.in_body = True
        if word in ("each", "if", "render", "else", "end", "children"):
            self.need_text(word, tok)
            self.markup.block()
            getattr(self, "tag_" + word)(rest, tok)
        elif word == "link":
            self.tag_link(rest, tok)
        elif word == "fixed":
            self.tag_fixed(rest, tok)
        else:
            self.tag_expr(tok)

    def need_text(self, word, tok):
        place = self.markup.place()
        if place == Place.RAW:
            raise self.src.error(tok.offset, f"{{{{{word}}}}} inside <{self.markup.tag}>: its content is not markup")
        if place != Place.TEXT:
            raise self.src.error(tok.offset, f"{{{{{word}}}}} stands between tags, not inside one")

    def check_names(self, code, offset):
        scope = self.frames[-1].scope | {p.name for p in self.t.params} | {"ctx"}
        for name, at in cxx.bare_names(code):
            if name not in scope:
                raise self.src.error(offset + at, f"'{name}' is not a parameter: declare it with "
                                     f"{{{{param TYPE {name}}}}}, or write it with its namespace")
        if not cxx.balanced(code):
            raise self.src.error(offset, "unbalanced brackets in the expression")

    def rest_offset(self, tok, word):
        """The offset in the file of what follows word in the tag's body, blanks skipped."""
        body = tok.body
        i = len(body) - len(body.lstrip()) + len(word)
        while i < len(body) and body[i].isspace():
            i += 1
        return tok.body_offset + i

    # --- directives

    def directive_component(self, rest, tok):
        if self.t.name:
            raise self.src.error(tok.offset, "a template makes one component: a second {{component}}")
        if not re.fullmatch(r"(?:[A-Za-z_]\w*::)+[A-Za-z_]\w*", rest):
            raise self.src.error(tok.offset, "write {{component NAMESPACE::Name}}")
        self.t.namespace, _, self.t.name = rest.rpartition("::")
        self.t.comment = self.comment

    def directive_param(self, rest, tok):
        m = _PARAM.fullmatch(rest)
        if not m:
            raise self.src.error(tok.offset, "write {{param TYPE NAME}}")
        type_, name = m.group(1).strip(), m.group(2)
        if name in RESERVED:
            raise self.src.error(tok.offset, f"'{name}' is taken by the generated code: name the parameter otherwise")
        if any(p.name == name for p in self.t.params):
            raise self.src.error(tok.offset, f"parameter '{name}' is declared twice")
        self.t.params.append(Param(type_, name, self.comment))

    def directive_header(self, rest, tok):
        self.t.headers.append(self.header_name(rest, tok, "header"))

    def directive_include(self, rest, tok):
        header = self.header_name(rest, tok, "include")
        self.t.includes.append(header)
        component = self.resolve(header[1:-1]) if header.startswith('"') else None
        if component:
            self.known[component] = header

    def header_name(self, rest, tok, word):
        if not _HEADER.fullmatch(rest):
            raise self.src.error(tok.offset, f'write {{{{{word} "path/to/header.h"}}}} or {{{{{word} <header>}}}}')
        return rest

    # --- blocks

    def push(self, kind, node, body, tok, scope=None, depth=None):
        top = self.frames[-1]
        saved = self.markup.begin_block()
        self.frames.append(_Frame(kind, node, body, saved, top.scope if scope is None else scope,
                                  top.depth if depth is None else depth, tok.offset))

    def tag_each(self, rest, tok):
        m = _EACH.fullmatch(tok.body.strip())
        if not m:
            raise self.src.error(tok.offset, "write {{each NAME in RANGE}}")
        var, range_ = m.group(1), m.group(2).strip()
        if var in RESERVED or any(p.name == var for p in self.t.params):
            raise self.src.error(tok.offset, f"the loop's name '{var}' is taken: name it otherwise")
        lead = len(tok.body) - len(tok.body.lstrip())
        self.check_names(range_, tok.body_offset + lead + m.start(2))
        line, col = self.src.pos(tok.body_offset + lead + m.start(2))
        node = Each(var, range_, line=line, col=col)
        self.frames[-1].body.append(node)
        self.push("each", node, node.body, tok, scope=self.frames[-1].scope | {var})

    def tag_if(self, rest, tok):
        cond = rest.strip()
        if not cond:
            raise self.src.error(tok.offset, "write {{if CONDITION}}")
        self.check_names(cond, self.rest_offset(tok, "if"))
        line, col = self.src.pos(self.rest_offset(tok, "if"))
        node = If(cond, line=line, col=col)
        self.frames[-1].body.append(node)
        self.push("if", node, node.then, tok)

    def tag_else(self, rest, tok):
        top = self.frames[-1]
        if top.kind != "if" or top.body is top.node.otherwise or rest.strip():
            raise self.src.error(tok.offset, "{{else}} stands only once in an {{if}}, on its own")
        self.markup.end_block(top.saved, "this {{else}}", tok.offset)
        top.saved = self.markup.begin_block()
        top.body = top.node.otherwise

    def tag_end(self, rest, tok):
        top = self.frames[-1]
        if top.kind == "file" or rest.strip():
            raise self.src.error(tok.offset, "{{end}} closes nothing: no {{each}}, {{if}} or {{render}} is open")
        self.markup.end_block(top.saved, f"the {{{{end}}}} of this {{{{{top.kind}}}}}", tok.offset)
        self.frames.pop()

    def tag_render(self, rest, tok):
        call = rest.strip()
        closed = call.endswith("/")
        if closed:
            call = call[:-1].rstrip()
        offset = self.rest_offset(tok, "render")
        m = _CALL.fullmatch(call)
        if not m:
            raise self.src.error(offset, "write {{render NAMESPACE::Component(ARGUMENTS)}}")
        name = m.group(1)
        if self.lookup(name) is None:
            raise self.src.error(offset, f"unknown component '{name}': no template included here makes it "
                                 f"({{{{include}}}} the header of its template)")
        self.check_names(m.group(2), offset + m.start(2))
        line, col = self.src.pos(offset)
        node = Render(call, line=line, col=col)
        self.frames[-1].body.append(node)
        if not closed:
            node.children = []
            self.push("render", node, node.children, tok, depth=self.frames[-1].depth + 1)

    def lookup(self, name):
        if name in self.known:
            return name
        for known in self.known:
            ns, _, short = known.rpartition("::")
            if short == name and ns == self.t.namespace:
                return known
        return None

    def tag_children(self, rest, tok):
        if rest.strip():
            raise self.src.error(tok.offset, "{{children}} takes nothing")
        self.frames[-1].body.append(Children())

    # --- values

    def tag_link(self, rest, tok):
        if not self.markup.in_href():
            raise self.src.error(tok.offset, "link value outside href: {{link ...}} is the whole value of an href attribute")
        if not self.markup.value_empty():
            raise self.src.error(tok.offset, "a link value is the whole href value: nothing may stand before {{link}}")
        offset = self.rest_offset(tok, "link")
        code = tok.body[offset - tok.body_offset:].strip()
        if not code:
            raise self.src.error(tok.offset, "write {{link PIECE, PIECE, ...}}")
        pieces = []
        for piece, at in cxx.split_top_level(code):
            if not piece:
                raise self.src.error(offset + at, "an empty piece in the link value")
            self.check_names(piece, offset + at)
            pieces.append(piece)
        line, col = self.src.pos(offset)
        self.frames[-1].body.append(Link(pieces, line, col, code))
        self.markup.value_grows()
        # The next thing in the file must be the value's closing quote.
        after = tok.offset + len(tok.body) + 4
        text = self.src.text
        if after >= len(text) or text[after] != self.markup.quote:
            raise self.src.error(min(after, len(text) - 1),
                                 "a link value is the whole href value: its closing quote must follow {{link}}")

    def tag_fixed(self, rest, tok):
        name = rest.strip()
        if not cxx.QUALIFIED.fullmatch(name):
            raise self.src.error(tok.offset, "write {{fixed NAME}}: a macro that stands for a string literal")
        if self.markup.place() not in (Place.TEXT, Place.VALUE):
            raise self.src.error(tok.offset, "{{fixed}} stands in text or in a quoted attribute value")
        self.add_text(self.markup.word())
        self.markup.value_grows()
        self.add_text(Fixed(name))

    def tag_expr(self, tok):
        code = tok.body.strip()
        if not code:
            raise self.src.error(tok.offset, "an empty expression")
        place = self.markup.place()
        if place == Place.VALUE and self.markup.in_href():
            raise self.src.error(tok.offset, "an href value is a link value: write {{link ...}}")
        if place == Place.RAW:
            raise self.src.error(tok.offset, f"an expression inside <{self.markup.tag}>: escaping does not make it safe there")
        if place not in (Place.TEXT, Place.VALUE):
            raise self.src.error(tok.offset, "an expression stands in text or in a quoted attribute value")
        offset = tok.body_offset + (len(tok.body) - len(tok.body.lstrip()))
        self.check_names(code, offset)
        line, col = self.src.pos(offset)
        self.add_text(self.markup.word())
        self.frames[-1].body.append(Expr(code, line, col))
        self.markup.value_grows()

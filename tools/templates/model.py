"""What a template file says, as the parser reads it and the generator writes it out."""

from dataclasses import dataclass, field


@dataclass
class Fixed:
    """A build-time text (a macro or literal) written as part of the fixed markup."""
    name: str


@dataclass
class Text:
    pieces: list  # str and Fixed, in order; adjacent texts of the file end up in one Text

    def describe(self):
        return ["text " + repr("".join(p if isinstance(p, str) else "{" + p.name + "}" for p in self.pieces))]


@dataclass
class Expr:
    code: str
    line: int
    col: int

    def describe(self):
        return [f"expr {self.code} @{self.line}:{self.col}"]


@dataclass
class Link:
    pieces: list  # C++ expressions, concatenated
    line: int
    col: int
    code: str = ""  # the pieces as written, commas and all

    def describe(self):
        return [f"link {', '.join(self.pieces)} @{self.line}:{self.col}"]


@dataclass
class Children:
    def describe(self):
        return ["children"]


@dataclass
class Render:
    call: str             # the component's construction, e.g. components::ImageTile(src)
    children: list = None  # the parts passed as its children, or None
    line: int = 0
    col: int = 0

    def describe(self):
        if self.children is None:
            return [f"render {self.call}"]
        return [f"render {self.call} with"] + _indent(self.children)


@dataclass
class Each:
    var: str
    range: str
    body: list = field(default_factory=list)
    classes: list = field(default_factory=list)  # (name, offset) of the classes its markup names
    line: int = 0
    col: int = 0

    def describe(self):
        return [f"each {self.var} in {self.range}"] + _indent(self.body)


@dataclass
class If:
    cond: str
    then: list = field(default_factory=list)
    otherwise: list = field(default_factory=list)
    line: int = 0
    col: int = 0

    def describe(self):
        out = [f"if {self.cond}"] + _indent(self.then)
        if self.otherwise:
            out += ["else"] + _indent(self.otherwise)
        return out


@dataclass
class Param:
    type: str
    name: str
    comment: str = ""


@dataclass
class Template:
    path: str          # as shown in errors, e.g. web/pages/page.html
    source_name: str   # as a render error names it, e.g. pages/page
    namespace: str = ""
    name: str = ""
    comment: str = ""
    params: list = field(default_factory=list)
    headers: list = field(default_factory=list)   # included by the generated header
    includes: list = field(default_factory=list)  # included by the generated source
    body: list = field(default_factory=list)

    @property
    def qualified(self):
        return f"{self.namespace}::{self.name}"


def describe(parts):
    """The parts one per line, nested ones indented: what the compiler tests compare."""
    out = []
    for p in parts:
        out += p.describe()
    return out


def _indent(parts):
    return ["  " + line for line in describe(parts)]

"""Just enough of C++ expressions for the template compiler: the bare names they use, and
splitting at top-level commas."""

import re

_TOKEN = re.compile(r"""
    (?P<blank>\s+)
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
  | (?P<number>\.?\d[\w.']*)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<punct>::|->|.)
""", re.VERBOSE | re.DOTALL)

# Words that are not names of values: literals, operators and the types a cast may name.
KEYWORDS = {
    "true", "false", "nullptr", "this", "sizeof", "alignof", "noexcept", "not", "and", "or",
    "static_cast", "const_cast", "reinterpret_cast", "const", "auto", "bool", "char", "int",
    "long", "short", "unsigned", "signed", "float", "double", "void",
}


def tokens(code):
    """(kind, text, offset) for each token of code, blanks left out."""
    out = []
    for m in _TOKEN.finditer(code):
        kind = m.lastgroup
        if kind != "blank":
            out.append((kind, m.group(), m.start()))
    return out


def bare_names(code):
    """(name, offset) of each name in code that stands on its own: not a member (after . or
    ->), not qualified (after ::) and not a qualifier itself (before ::), and no keyword."""
    toks = tokens(code)
    out = []
    for k, (kind, text, offset) in enumerate(toks):
        if kind != "name" or text in KEYWORDS:
            continue
        before = toks[k - 1][1] if k > 0 else ""
        after = toks[k + 1][1] if k + 1 < len(toks) else ""
        if before in (".", "->", "::") or after == "::":
            continue
        out.append((text, offset))
    return out


def split_top_level(code, sep=","):
    """(piece, offset) of code cut at each sep outside brackets and literals, each piece stripped
    of the blanks around it."""
    pieces = []
    depth = 0
    start = 0
    for kind, text, offset in tokens(code):
        if kind != "punct":
            continue
        if text in "([{":
            depth += 1
        elif text in ")]}":
            depth -= 1
        elif text == sep and depth == 0:
            pieces.append((start, offset))
            start = offset + 1
    pieces.append((start, len(code)))
    out = []
    for a, b in pieces:
        piece = code[a:b]
        lead = len(piece) - len(piece.lstrip())
        out.append((piece.strip(), a + lead))
    return out


def balanced(code):
    """Whether every bracket in code is closed, outside literals."""
    depth = 0
    for kind, text, _ in tokens(code):
        if kind == "punct" and text in "([{":
            depth += 1
        elif kind == "punct" and text in ")]}":
            depth -= 1
            if depth < 0:
                return False
    return depth == 0


QUALIFIED = re.compile(r"(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*")

"""Splits a template into fixed markup and the {{ }} tags between it."""

from dataclasses import dataclass


@dataclass
class Markup:
    text: str
    offset: int  # of the first character in the file


@dataclass
class Tag:
    body: str         # what stands between {{ and }}, as written
    offset: int       # of the opening {{
    body_offset: int  # of the body's first character


def _skip_quoted(text, i):
    """The offset after the C++ string or character literal that starts at i, or -1 when the
    line ends first."""
    quote = text[i]
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == quote:
            return i + 1
        if c == "\n":
            return -1
        i += 1
    return -1


def tokens(source):
    """The file as Markup and Tag items in order. A tag's body may hold C++ literals with }} in
    them; a comment {{/* ... */}} may hold anything up to its */}}."""
    text = source.text
    out = []
    i = 0
    while True:
        start = text.find("{{", i)
        if start < 0:
            if i < len(text):
                out.append(Markup(text[i:], i))
            return out
        if start > i:
            out.append(Markup(text[i:start], i))
        body = start + 2
        if text.startswith("/*", body):
            end = text.find("*/}}", body + 2)
            if end < 0:
                raise source.error(start, "unclosed comment: no */}} after this {{/*")
            out.append(Tag(text[body:end + 2], start, body))
            i = end + 4
            continue
        j = body
        while True:
            if j >= len(text):
                raise source.error(start, "unclosed {{: no }} before the end of the file")
            c = text[j]
            if c in "\"'":
                k = _skip_quoted(text, j)
                if k < 0:
                    raise source.error(j, "unclosed literal in a {{ }} tag")
                j = k
                continue
            if text.startswith("}}", j):
                break
            if text.startswith("{{", j):
                raise source.error(start, "unclosed {{: a new {{ begins before its }}")
            j += 1
        out.append(Tag(text[body:j], start, body))
        i = j + 2

"""The front matter of a content file: TOML between two "+++" lines, read with tomllib, and
checked key by key so that a typo or a wrong type stops the build at its line."""

import datetime
import re
import tomllib

from faults import ContentError

FENCE = "+++"

# key -> (what a value must be, its name in an error)
KEYS = {
    "title": (lambda v: isinstance(v, str), "a text"),
    "description": (lambda v: isinstance(v, str), "a text"),
    "date": (lambda v: isinstance(v, (datetime.date, datetime.datetime)), "a TOML date or date-time"),
    "cover": (lambda v: isinstance(v, str), "a text"),
    # bool is an int to Python, but true is no weight.
    "weight": (lambda v: isinstance(v, int) and not isinstance(v, bool), "an integer"),
    "draft": (lambda v: isinstance(v, bool), "a boolean"),
}

_TOML_PLACE = re.compile(r"^(.*) \(at (?:line (\d+), column (\d+)|end of document)\)$")
_TYPE_NAMES = {str: "a text", int: "an integer", float: "a number", bool: "a boolean", list: "an array",
               dict: "a table", datetime.date: "a date", datetime.datetime: "a date-time",
               datetime.time: "a time of day"}


class FrontMatter:
    """The checked fields, where each key stands, and the line the body begins on (1-based)."""

    def __init__(self, fields, places, body, body_line):
        self.fields = fields
        self.places = places
        self.body = body
        self.body_line = body_line


def _key_places(lines, first_line):
    """(line, col) of each top-level key, from the TOML text's lines."""
    places = {}
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*)([A-Za-z0-9_-]+|\"[^\"]*\")\s*[=.]", line)
        if m and not line.lstrip().startswith("["):
            places.setdefault(m.group(2).strip('"'), (first_line + i, len(m.group(1)) + 1))
        m = re.match(r"^(\s*)\[+\s*([A-Za-z0-9_-]+)", line)
        if m:
            places.setdefault(m.group(2), (first_line + i, len(m.group(1)) + 1))
    return places


def parse(path, text):
    """The front matter and body of a content file's text; raises ContentError."""
    lines = text.split("\n")
    if lines[0].rstrip() != FENCE:
        raise ContentError(path, 1, 1, f'no front matter: the file must begin with a line "{FENCE}"')
    end = next((i for i in range(1, len(lines)) if lines[i].rstrip() == FENCE), None)
    if end is None:
        raise ContentError(path, 1, 1, f'unclosed front matter: no line "{FENCE}" ends it')
    toml_lines = lines[1:end]
    try:
        fields = tomllib.loads("\n".join(toml_lines))
    except tomllib.TOMLDecodeError as e:
        m = _TOML_PLACE.match(str(e))
        if not m:
            raise ContentError(path, 2, 1, f"front matter is not TOML: {e}")
        # tomllib counts from the first line after the opening fence; its end is the closing one.
        line, col = (int(m.group(2)) + 1, int(m.group(3))) if m.group(2) else (end + 1, 1)
        raise ContentError(path, line, col, f"front matter is not TOML: {m.group(1).lower()}")
    places = _key_places(toml_lines, 2)
    for key, value in fields.items():
        line, col = places.get(key, (2, 1))
        if key not in KEYS:
            raise ContentError(path, line, col, f"unknown key '{key}': the keys are {', '.join(KEYS)}")
        ok, want = KEYS[key]
        if not ok(value):
            got = _TYPE_NAMES.get(type(value), type(value).__name__)
            raise ContentError(path, line, col, f"'{key}' must be {want}, not {got}")
    if not fields.get("title", "").strip():
        line, col = places.get("title", (1, 1))
        raise ContentError(path, line, col, "the front matter has no title: title = \"...\" is required")
    return FrontMatter(fields, places, "\n".join(lines[end + 1:]), end + 2)

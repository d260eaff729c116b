"""Follows the HTML around the template's tags: where each tag stands (text, inside a tag, in
which attribute's value), that every element is closed inside the block it was opened in, and
the rule for line breaks, so that the file can be laid out freely and still send exactly the
bytes it stands for.

Line breaks: a run of blanks that holds a line break is dropped between tags; between two words
of text (an expression's or a build-time text's value counts as a word) it is one blank, so that
a paragraph can be wrapped; inside a tag it counts as one blank, and as none right before the >
or /> that ends the tag. A run of blanks on one line is sent as it is.
"""

import enum

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
RAW = {"script", "style"}  # their content is not markup: no tags, no template expressions
_BLANKS = " \t\r\n\f"


class Place:
    """Where the markup stands, as the template's tags care about it."""
    TEXT = "text"    # between tags
    VALUE = "value"  # in a quoted attribute value
    TAG = "tag"      # inside a tag, outside a quoted value
    RAW = "raw"      # in the content of <script> or <style>
    COMMENT = "comment"


class State(enum.Enum):
    """Where the scan stands, finer than Place; each state has its handler in MarkupScan._STEPS."""
    TEXT = enum.auto()          # between tags
    LT = enum.auto()            # after a <, before what it opens is known
    COMMENT = enum.auto()       # in <!-- -->
    DECL = enum.auto()          # in <!DOCTYPE ...> or another <!...>
    TAG_NAME = enum.auto()      # in a start tag's name
    TAG = enum.auto()           # in a start tag, between its attributes
    SELF_CLOSE = enum.auto()    # after a / in a start tag
    ATTR_NAME = enum.auto()
    AFTER_NAME = enum.auto()    # blanks after an attribute's name, maybe before its =
    BEFORE_VALUE = enum.auto()  # after the =
    VALUE = enum.auto()         # in a quoted value
    UNQUOTED = enum.auto()      # in an unquoted value
    END_TAG = enum.auto()       # in an end tag
    RAW = enum.auto()           # in the content of <script> or <style>


# Every other state stands inside a tag.
_PLACE = {State.TEXT: Place.TEXT, State.LT: Place.TEXT, State.VALUE: Place.VALUE, State.RAW: Place.RAW,
          State.COMMENT: Place.COMMENT}
# Where blanks are content, not layout: the line-break rule does not apply.
_VERBATIM = {State.RAW, State.COMMENT, State.DECL}


class MarkupScan:
    """The state of the HTML scan, fed piece by piece with the fixed markup between tags."""

    def __init__(self, source):
        self.source = source
        self.state = State.TEXT
        self.name = ""        # of the tag or attribute being read
        self.tag = ""         # of the start tag being read
        self.tag_offset = 0
        self.attr = ""        # of the attribute whose value is being read
        self.quote = ""
        self.value_len = 0    # characters of the current value so far
        self.raw_end = ""     # "</script" while in a script's content
        self.seen = ""        # the last characters, for "-->" and a raw element's end
        self.open = []        # (name, offset) of the elements not yet closed
        self.floor = 0        # elements below this belong to an enclosing block
        self.pending_blank = False
        self.classes = []     # (name, offset) of each class written out in a class attribute
        self._class = None    # [name, offset, written out] of the class being read there
        self.word_before = False  # the text sent last ends in a word, not in a tag or a blank
        self.pending_space = False  # a line break after a word: a blank if a word follows

    # --- where the template's tags stand

    def place(self):
        return _PLACE.get(self.state, Place.TAG)

    def in_href(self):
        return self.state == State.VALUE and self.attr.lower() == "href"

    def value_empty(self):
        return self.state == State.VALUE and self.value_len == 0

    def value_grows(self):
        """A tag wrote into the current value."""
        self.value_len += 1
        if self._in_class():
            # A class that an expression writes, wholly or in part, is known only at run time.
            self._class = self._class or ["", 0, False]
            self._class[2] = False

    # --- blocks: what a block opens, it closes

    def begin_block(self):
        saved = self.floor
        self.floor = len(self.open)
        return saved

    def end_block(self, saved, what, offset):
        """Checks that the block that began with the floor saved left the markup as it found it;
        what names the tag that ends the block ("{{end}} of this {{each}}")."""
        if self.place() != Place.TEXT:
            raise self.source.error(offset, f"mismatched markup: {what} stands inside a tag")
        if len(self.open) > self.floor:
            name, at = self.open[-1]
            line, col = self.source.pos(at)
            raise self.source.error(offset, f"mismatched markup: <{name}> opened at {line}:{col} is not closed before {what}")
        self.floor = saved

    def finish(self, offset):
        if self.place() != Place.TEXT:
            raise self.source.error(self.tag_offset, f"unfinished markup: the file ends inside <{self.tag or '!'}")
        if self.open:
            name, at = self.open[-1]
            raise self.source.error(at, f"mismatched markup: <{name}> is never closed")

    # --- the scan

    def feed(self, text, offset):
        """Scans one piece of fixed markup and returns it as it is sent."""
        out = []
        i = 0
        n = len(text)
        while i < n:
            c = text[i]
            if c in _BLANKS and self.state not in _VERBATIM:
                j = i
                while j < n and text[j] in _BLANKS:
                    j += 1
                run = text[i:j]
                if "\n" in run:
                    run = self._folded()
                for b in run:
                    out.append(b)
                    self._step(b, offset + i)
                i = j
                continue
            if self.pending_blank:
                # A folded line break inside a tag: a blank, unless the tag ends right here.
                self.pending_blank = False
                if c != ">" and text[i:i + 2] != "/>":
                    out.append(" ")
                    self._step(" ", offset + i)
            if self.pending_space:
                self.pending_space = False
                if self.state == State.TEXT and c != "<":
                    out.append(" ")
                    self._step(" ", offset + i)
            out.append(c)
            self._step(c, offset + i, text, i)
            i += 1
        return "".join(out)

    def word(self):
        """An expression or a build-time text stands here: gives the blank a line break before
        it stands for ("" or " "), and counts its value as a word for a line break after it."""
        blank = " " if self.pending_space and self.state == State.TEXT else ""
        self.pending_space = False
        if self.state == State.TEXT:
            self.word_before = True
        return blank

    def block(self):
        """A loop, a branch or a component's children begins or ends here: what it sends next
        to the text around it is not known, so a line break beside it sends nothing."""
        self.pending_space = self.word_before = False

    def _folded(self):
        place = self.place()
        if place == Place.TEXT:
            # Between two words a blank; whether a word follows is known only at the next one.
            self.pending_space = self.pending_space or (self.state == State.TEXT and self.word_before)
            return ""
        if place == Place.VALUE:
            return " "
        # Inside a tag: whether it is a blank depends on what comes next, maybe after a tag.
        self.pending_blank = True
        return ""

    def _step(self, c, at, text="", i=0):
        self._STEPS[self.state](self, c, at, text, i)

    # --- one handler a state: what the character c, at offset at, does there; text and i are
    # the piece and c's index in it, for the one state that looks ahead

    def _in_text(self, c, at, text, i):
        self.word_before = c != "<" and c not in _BLANKS
        if c == "<":
            self.state = State.LT
            self.tag_offset = at

    def _after_lt(self, c, at, text, i):
        if c.isalpha():
            self.state, self.name = State.TAG_NAME, c
        elif c == "/":
            self.state, self.name = State.END_TAG, ""
        elif c == "!":
            if text[i + 1:i + 3] == "--":
                self.state, self.seen = State.COMMENT, ""
            else:
                self.state = State.DECL
        else:
            self.state = State.TEXT  # a < of the text itself
            self.word_before = c not in _BLANKS

    def _in_comment(self, c, at, text, i):
        self.seen = (self.seen + c)[-3:]
        if self.seen == "-->":
            self.state = State.TEXT

    def _in_decl(self, c, at, text, i):
        if c == ">":
            self.state = State.TEXT

    def _in_tag_name(self, c, at, text, i):
        if c.isalnum() or c == "-":
            self.name += c
        else:
            self.tag = self.name.lower()
            self.state = State.TAG
            self._step(c, at, text, i)

    def _in_tag(self, c, at, text, i):
        if c == ">":
            self._start_tag_ends(False)
        elif c == "/":
            self.state = State.SELF_CLOSE
        elif c not in _BLANKS:
            self.state, self.name = State.ATTR_NAME, c

    def _after_slash(self, c, at, text, i):
        if c == ">":
            self._start_tag_ends(True)
        else:
            self.state = State.TAG
            self._step(c, at, text, i)

    def _in_attr_name(self, c, at, text, i):
        if c == "=":
            self.attr, self.state = self.name, State.BEFORE_VALUE
        elif c in _BLANKS:
            self.attr, self.state = self.name, State.AFTER_NAME
        elif c in ">/":
            self.state = State.TAG
            self._step(c, at, text, i)
        else:
            self.name += c

    def _after_attr_name(self, c, at, text, i):
        if c == "=":
            self.state = State.BEFORE_VALUE
        elif c not in _BLANKS:
            self.state = State.TAG
            self._step(c, at, text, i)

    def _before_value(self, c, at, text, i):
        if c in "\"'":
            self.state, self.quote, self.value_len = State.VALUE, c, 0
        elif c == ">":
            self._start_tag_ends(False)
        elif c not in _BLANKS:
            self.state = State.UNQUOTED

    def _in_value(self, c, at, text, i):
        if self._in_class():
            self._class_char(c, at)
        if c == self.quote:
            self.state = State.TAG
        else:
            self.value_len += 1

    def _in_class(self):
        return self.state == State.VALUE and self.attr.lower() == "class"

    def _class_char(self, c, at):
        if c != self.quote and c not in _BLANKS:
            self._class = self._class or ["", at, True]
            self._class[0] += c
            return
        if self._class and self._class[2] and self._class[0]:
            self.classes.append((self._class[0], self._class[1]))
        self._class = None

    def _in_unquoted(self, c, at, text, i):
        if c in _BLANKS:
            self.state = State.TAG
        elif c == ">":
            self._start_tag_ends(False)

    def _in_end_tag(self, c, at, text, i):
        if c == ">":
            self._end_tag(self.name.lower(), self.tag_offset)
            self.state = State.TEXT
        elif c not in _BLANKS:
            self.name += c

    def _in_raw(self, c, at, text, i):
        self.seen = (self.seen + c.lower())[-len(self.raw_end):]
        if self.seen == self.raw_end:
            self.state, self.name = State.END_TAG, self.raw_end[2:]
            self.tag_offset = at - len(self.raw_end) + 1

    _STEPS = {
        State.TEXT: _in_text,
        State.LT: _after_lt,
        State.COMMENT: _in_comment,
        State.DECL: _in_decl,
        State.TAG_NAME: _in_tag_name,
        State.TAG: _in_tag,
        State.SELF_CLOSE: _after_slash,
        State.ATTR_NAME: _in_attr_name,
        State.AFTER_NAME: _after_attr_name,
        State.BEFORE_VALUE: _before_value,
        State.VALUE: _in_value,
        State.UNQUOTED: _in_unquoted,
        State.END_TAG: _in_end_tag,
        State.RAW: _in_raw,
    }

    def _start_tag_ends(self, self_closing):
        name = self.tag
        self.state = State.TEXT
        if self_closing or name in VOID:
            return
        self.open.append((name, self.tag_offset))
        if name in RAW:
            self.state, self.raw_end, self.seen = State.RAW, "</" + name, ""

    def _end_tag(self, name, at):
        if len(self.open) <= self.floor:
            if self.floor:
                raise self.source.error(at, f"mismatched markup: </{name}> closes an element opened outside this block")
            raise self.source.error(at, f"mismatched markup: </{name}> closes nothing")
        top, top_at = self.open[-1]
        if top != name:
            line, col = self.source.pos(top_at)
            raise self.source.error(at, f"mismatched markup: </{name}> where <{top}> opened at {line}:{col} must be closed")
        self.open.pop()

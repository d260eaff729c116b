"""A template file's text, its positions, and the error that points into it."""

import bisect


class PlacedError(Exception):
    """A fault at a place in a file, shown as PATH:LINE:COL: KIND: MESSAGE. The content compiler
    shares it, so that both compilers report in one form."""

    def __init__(self, path, line, col, message, kind="error"):
        super().__init__(message)
        self.path = path
        self.line = line
        self.col = col
        self.message = message
        self.kind = kind

    def __str__(self):
        # The form compilers give, so that editors and terminals link it to the place.
        return f"{self.path}:{self.line}:{self.col}: {self.kind}: {self.message}"


class TemplateError(PlacedError):
    """A fault of the template itself, at a place in its file: the build stops with it."""


class Source:
    """The text of one template file, read whole, with its path as it is shown in errors."""

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self._line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]

    def pos(self, offset):
        """The 1-based line and column of a character offset; a tab counts as one column."""
        line = bisect.bisect_right(self._line_starts, offset)
        return line, offset - self._line_starts[line - 1] + 1

    def error(self, offset, message):
        line, col = self.pos(offset)
        return TemplateError(self.path, line, col, message)

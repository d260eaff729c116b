"""A content file's path and text, and the faults that point into it."""


class ContentError(Exception):
    """A fault of a content file, at a place in it: the build stops with it."""

    def __init__(self, path, line, col, message, kind="error"):
        super().__init__(message)
        self.path = path
        self.line = line
        self.col = col
        self.message = message
        self.kind = kind

    def __str__(self):
        # The form compilers give (and the template compiler), so editors link it to the place.
        return f"{self.path}:{self.line}:{self.col}: {self.kind}: {self.message}"


def warning(path, line, col, message):
    """A fault that does not stop the build, in the same form."""
    return str(ContentError(path, line, col, message, "warning"))

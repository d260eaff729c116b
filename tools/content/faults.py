"""The faults that point into a content file, in the template compiler's form."""

from source import PlacedError  # tools/templates/source.py, on the compilers' shared path


class ContentError(PlacedError):
    """A fault of a content file, at a place in it: the build stops with it."""


def warning(path, line, col, message):
    """A fault that does not stop the build, in the same form."""
    return str(ContentError(path, line, col, message, "warning"))

"""Writing a generated file, for the template and the content compilers."""

import os


def write(path, text, only_if_changed):
    """Writes text to path through a temporary file, so that no step sees half a file. With
    only_if_changed a file that already holds text is left alone, its time too, so that what
    depends on it is not rebuilt."""
    if only_if_changed:
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    return
        except FileNotFoundError:
            pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)

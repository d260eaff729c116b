"""The SVG pictures of the measurements (the benchmark report's chart, the soak's plot): a white
picture with a title and a note under it, then its marks, written out as text line by line."""

from xml.sax.saxutils import escape


def _value(v):
    # Positions are worked out in floats; a tenth of a pixel is finer than any screen shows.
    return f"{v:.1f}" if isinstance(v, float) else str(v)


class Picture:
    def __init__(self, width, height, left, title, note):
        """A picture of width × height; the title and the note begin at left."""
        self.lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
                      f'font-family="sans-serif" font-size="11">',
                      f'<rect width="{width}" height="{height}" fill="white"/>',
                      f'<text x="{left}" y="16" font-size="13">{escape(title)}</text>',
                      f'<text x="{left}" y="32">{escape(note)}</text>']

    def mark(self, tag, body=None, **attrs):
        """One element: attributes in the order given, an underscore in a name written as a dash,
        floats to a tenth; body is markup (escape text with text())."""
        written = "".join(f' {k.replace("_", "-")}="{_value(v)}"' for k, v in attrs.items())
        self.lines.append(f"<{tag}{written}/>" if body is None else f"<{tag}{written}>{body}</{tag}>")

    def text(self, x, y, text, **attrs):
        self.mark("text", escape(text), x=x, y=y, **attrs)

    def write(self, path):
        with open(path, "w", encoding="utf-8") as fh:
            fh.write("\n".join(self.lines + ["</svg>"]) + "\n")

"""Markdown to HTML with markdown-it-py (CommonMark, with GFM tables and strikethrough, raw HTML
passed as written, ids on headings), and what the index checks: the links and the heading ids."""

import urllib.parse

from markdown_it import MarkdownIt
from mdit_py_plugins.anchors import anchors_plugin

_MD = (MarkdownIt("commonmark", {"html": True})
       .enable(["table", "strikethrough"])
       .use(anchors_plugin, min_level=1, max_level=6))


class Rendered:
    """The body's HTML, its heading ids, and each link as (href, line, col) in the file."""

    def __init__(self, html, ids, links):
        self.html = html
        self.ids = ids
        self.links = links


def _place(lines, first, last, href):
    """(line offset, col) of href in lines[first:last]: where the link's target is written."""
    for i in range(first, min(last, len(lines))):
        for target in (href, urllib.parse.unquote(href)):
            for probe in ("](" + target, "<" + target, target):
                col = lines[i].find(probe)
                if col >= 0:
                    return i, col + 1 + (len(probe) - len(target))
    return first, 1


def render(body, body_line):
    """The body rendered; link places are counted from body_line, the file line it begins on."""
    tokens = _MD.parse(body)
    lines = body.split("\n")
    ids, links = [], []
    for t in tokens:
        if t.type == "heading_open" and t.attrGet("id"):
            ids.append(t.attrGet("id"))
        if t.type != "inline" or not t.map:
            continue
        for child in t.children or []:
            if child.type == "link_open":
                href = child.attrGet("href")
                i, col = _place(lines, t.map[0], t.map[1], href)
                links.append((urllib.parse.unquote(href), body_line + i, col))
    return Rendered(_MD.renderer.render(tokens, _MD.options, {}), ids, links)

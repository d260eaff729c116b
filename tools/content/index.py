"""The whole site from the facts of every content file: the checks across files (one file per
uid and language, links to pages that exist), the order of the home tiles, the feed entries
and the sitemap."""

import urllib.parse
from xml.sax.saxutils import escape as _xml_escape

import naming
from faults import ContentError, warning

# Feeds that name no date still need one (Atom requires it): the earliest, so any real one wins.
NO_DATE = "1970-01-01T00:00:00Z"


def xml(text):
    return _xml_escape(text, {'"': "&quot;"})


class Site:
    def __init__(self, languages, origin):
        self.languages = languages
        self.origin = origin
        self.versions = {}  # (uid, lang) -> facts
        self.homes = {}     # lang -> facts of _index.<lang>.md
        self.drafts = set()  # uids left out as drafts
        self.warnings = []

    def add(self, facts, drafts):
        """Takes one file's facts in; a draft only when drafts are built. Raises ContentError."""
        if facts["draft"] and not drafts:
            self.drafts.add(facts["uid"])
            return
        if facts["uid"] == naming.HOME:
            table, key = self.homes, facts["lang"]
        else:
            table, key = self.versions, (facts["uid"], facts["lang"])
        if key in table:
            raise ContentError(facts["path"], 1, 1, f"a second file for the page '{facts['uid']}' in "
                                                    f"{facts['lang']}: {table[key]['path']} is that page already")
        table[key] = facts

    def uids(self):
        return sorted({uid for uid, _ in self.versions})

    def translations(self, uid):
        """The versions of uid, the default language's first, then in the order of the languages."""
        return [self.versions[(uid, lang)] for lang in self.languages if (uid, lang) in self.versions]

    def check_links(self):
        """Raises ContentError for a link to a page of the site that does not exist; a link to an
        anchor that its page lacks only warns."""
        uids = set(self.uids())
        for facts in list(self.versions.values()) + list(self.homes.values()):
            for href, line, col in facts["links"]:
                self._check_link(facts, href, line, col, uids)

    def _check_link(self, facts, href, line, col, uids):
        parts = urllib.parse.urlsplit(href)
        if parts.scheme or parts.netloc:
            return
        path, anchor = parts.path, parts.fragment
        if not path:
            target = facts
        else:
            segments = path.split("/")
            if path[0] != "/" or len(segments) < 2 or segments[1] not in self.languages:
                return
            rest = segments[2:]
            if len(rest) == 2 and rest[1] == "":
                rest = rest[:1]  # /de/moor/ is the page /de/moor
            if rest in ([], [""]) or rest == ["feed.xml"]:
                return
            if len(rest) > 1:
                return  # two or more segments: a file of the static set, not a page
            uid, lang = rest[0], segments[1]
            if uid not in uids:
                why = "it is a draft, left out of this build" if uid in self.drafts else "no file makes it"
                raise ContentError(facts["path"], line, col, f"link to {path}, a page that does not exist: {why}")
            target = self.versions.get((uid, lang)) or self.translations(uid)[0]
        if anchor and anchor not in target["ids"]:
            self.warnings.append(warning(facts["path"], line, col, f"link to #{anchor}: no heading of "
                                                                   f"{target['path']} has that id"))

    def tiles(self, lang):
        """The pages of lang in the order of the home tiles: weight, then newest date, then uid."""
        own = [f for (uid, l), f in self.versions.items() if l == lang]
        own.sort(key=lambda f: f["uid"])
        own.sort(key=lambda f: f["instant"], reverse=True)
        own.sort(key=lambda f: f["weight"])
        return own

    def feed_entries(self, lang):
        """lang's dated pages, newest first (uid breaks a tie)."""
        dated = sorted((f for (uid, l), f in self.versions.items() if l == lang and f["date"]),
                       key=lambda f: f["uid"])
        dated.sort(key=lambda f: f["instant"], reverse=True)
        return dated

    def url(self, lang, uid=""):
        return f"{self.origin}/{lang}/{uid}"

    def home_title(self, lang):
        home = self.homes.get(lang)
        return home["title"] if home else urllib.parse.urlsplit(self.origin).netloc

    def feed_head(self, lang):
        entries = self.feed_entries(lang)
        updated = entries[0]["date"] if entries else NO_DATE
        title = xml(self.home_title(lang))
        return ('<?xml version="1.0" encoding="utf-8"?>\n'
                f'<feed xmlns="http://www.w3.org/2005/Atom" xml:lang="{lang}"><title>{title}</title>'
                f'<link rel="self" href="{self.url(lang, "feed.xml")}"/><link rel="alternate" href="{self.url(lang)}"/>'
                f'<id>{self.url(lang)}</id><updated>{updated}</updated><author><name>{title}</name></author>')

    def feed_entry_head(self, facts):
        """An entry up to its content, which the page's HTML and the entry's end follow."""
        url = self.url(facts["lang"], facts["uid"])
        summary = f'<summary>{xml(facts["description"])}</summary>' if facts["description"] else ""
        return (f'<entry><title>{xml(facts["title"])}</title><link href="{url}"/><id>{url}</id>'
                f'<updated>{facts["date"]}</updated>{summary}<content type="html"><![CDATA[')

    def sitemap(self):
        """Every page in every language it is written in, each naming all its versions."""
        out = ['<?xml version="1.0" encoding="utf-8"?>\n'
               '<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9" xmlns:xhtml="http://www.w3.org/1999/xhtml">']

        def entry(url, lastmod, alternates):
            links = "".join(f'<xhtml:link rel="alternate" hreflang="{lang}" href="{href}"/>'
                            for lang, href in alternates)
            mod = f"<lastmod>{lastmod}</lastmod>" if lastmod else ""
            out.append(f"<url><loc>{url}</loc>{mod}{links}</url>")

        homes = [(lang, self.url(lang)) for lang in self.languages]
        for lang, url in homes:
            entry(url, "", homes)
        for uid in self.uids():
            versions = self.translations(uid)
            alternates = [(f["lang"], self.url(f["lang"], uid)) for f in versions]
            for f in versions:
                entry(self.url(f["lang"], uid), f["date"], alternates)
        out.append("</urlset>\n")
        return "\n".join(out)

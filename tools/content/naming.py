"""What a content file's name says: the page's uid (its URL segment) and its language."""

import os
import re

from faults import ContentError

EXTENSION = ".md"
# The file that gives a language's home page its title and text: _index.<lang>.md.
HOME = "_index"
# Segments under a language prefix that the site answers itself, so no page may take them.
ROUTES = {"feed.xml"}
# A segment that needs no percent-encoding and is no path step; it begins with a letter or digit.
_SEGMENT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._~-]*$")


def split(path, languages):
    """(uid, lang) of the file at path (as shown in errors); raises ContentError."""
    name = os.path.basename(path)
    stem = name[: -len(EXTENSION)] if name.endswith(EXTENSION) else name
    uid, dot, lang = stem.rpartition(".")
    if not dot or not uid:
        raise ContentError(path, 1, 1, f"the file name must be <uid>.<lang>{EXTENSION}, with lang one of "
                                       f"{', '.join(languages)}")
    if lang not in languages:
        raise ContentError(path, 1, 1, f"unsupported language '{lang}' in the file name: the languages are "
                                       f"{', '.join(languages)}")
    if uid == HOME:
        return uid, lang
    if not _SEGMENT.match(uid) or uid.endswith("."):
        raise ContentError(path, 1, 1, f"'{uid}' is no valid page address: a uid is letters, digits and "
                                       "- . _ ~, beginning with a letter or digit")
    if uid in ROUTES:
        raise ContentError(path, 1, 1, f"the uid '{uid}' is taken by the site's own /{lang}/{uid}")
    return uid, lang

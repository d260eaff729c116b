#!/usr/bin/python3
"""Writes a content folder of N pages in both languages, for measuring what a large site costs:
the clean build, the dev loop's rebuild after one page, the binary's size, the idle server's
memory. Each page has front matter, a heading, about 2 KB of text in paragraphs and a link to
the next page in its language.

  bench/generate_site.py N DIR     (DIR is made, or emptied of its .md files first)
"""

import os
import sys

WORDS = ("Moor Nebel Torf Bohlen Birken Kraniche Wasser Weg Hof Morgen Abend Heide Erika Schritt "
         "Luft Wind Licht Stein Holz Werkzeug").split()


def text(seed, words):
    return " ".join(WORDS[(seed * 7 + i * 3) % len(WORDS)].lower() for i in range(words))


def page(n, total, lang):
    title = f"Seite {n}" if lang == "de" else f"Page {n}"
    body = [f"## {'Abschnitt' if lang == 'de' else 'Section'} {n}", ""]
    for p in range(6):
        body += [text(n + p, 50).capitalize() + ".", ""]
    body.append(f"[{'Weiter' if lang == 'de' else 'Next'}](/{lang}/p{(n + 1) % total})")
    return (f'+++\ntitle = "{title}"\ndescription = "{text(n, 8)}"\n'
            f"date = 2026-{1 + n % 12:02d}-{1 + n % 28:02d}\nweight = {n}\n+++\n" + "\n".join(body) + "\n")


def main(argv):
    total, folder = int(argv[0]), argv[1]
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.endswith(".md"):
            os.remove(os.path.join(folder, name))
    for n in range(total):
        for lang in ("de", "en"):
            with open(os.path.join(folder, f"p{n}.{lang}.md"), "w", encoding="utf-8") as f:
                f.write(page(n, total, lang))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

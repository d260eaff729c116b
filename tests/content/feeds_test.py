"""The example site's feeds and sitemap read by real parsers: feedparser for Atom, xmllint for
well-formed XML, and the sitemap's structure read with its namespaces. Starts the binary given
as the first argument on a free loopback port."""

import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

import feedparser

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else ""
ORIGIN = "https://quillmoor.example"
NS = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9", "x": "http://www.w3.org/1999/xhtml"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Feeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.server = subprocess.Popen([BINARY], env={"PORT": str(cls.port)}, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as r:
            return r.read()

    def well_formed(self, body):
        with tempfile.NamedTemporaryFile(suffix=".xml") as f:
            f.write(body)
            f.flush()
            run = subprocess.run(["xmllint", "--noout", f.name], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_feeds(self):
        for lang, titles in (("de", ["Ein Morgen im Moor", "Werkzeuge", "Über Torf"]),
                             ("en", ["A morning on the moor", "Tools"])):
            with self.subTest(lang):
                body = self.get(f"/{lang}/feed.xml")
                self.well_formed(body)
                feed = feedparser.parse(body)
                self.assertFalse(feed.bozo, feed.get("bozo_exception"))
                self.assertEqual(feed.version, "atom10")
                self.assertEqual(feed.feed.link, f"{ORIGIN}/{lang}/")
                self.assertEqual([e.title for e in feed.entries], titles)
                first = feed.entries[0]
                self.assertEqual(first.link, f"{ORIGIN}/{lang}/moor")
                self.assertEqual(first.content[0].type, "text/html")
                self.assertIn("<h2", first.content[0].value)

    def test_sitemap(self):
        body = self.get("/sitemap.xml")
        self.well_formed(body)
        urls = ET.fromstring(body).findall("s:url", NS)
        pages = {u.find("s:loc", NS).text: [a.get("hreflang") for a in u.findall("x:link", NS)] for u in urls}
        self.assertEqual(pages[f"{ORIGIN}/de/moor"], ["de", "en"])
        self.assertEqual(pages[f"{ORIGIN}/de/torf"], ["de"])
        self.assertNotIn(f"{ORIGIN}/en/torf", pages)
        self.assertNotIn(f"{ORIGIN}/de/entwurf", pages)


if __name__ == "__main__":
    unittest.main()

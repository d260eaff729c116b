/*
 * Checks how a file's Content-Type is chosen: the extension is cut from the name and looked up in
 * a table, and the content is sniffed when the table has no answer. Some cases pair a name with
 * content that sniffs differently, which shows the step that decided.
 */
#include "platform/fileserver/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::fileserver {
namespace {

TEST(Extension, FromLastDot) {
  EXPECT_EQ(Extension("favicon.png"), ".png");
  EXPECT_EQ(Extension("a.tar.gz"), ".gz");
  EXPECT_EQ(Extension("README"), "");
  // A leading dot counts like any other, so the whole name is the extension.
  EXPECT_EQ(Extension(".hidden"), ".hidden");
  EXPECT_EQ(Extension("a."), ".");
}

TEST(ContentTypeFor, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"favicon.png", "image/png"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"input.css", "text/css; charset=utf-8"},
      {"output.css", "text/css; charset=utf-8"},
      {"htmx.min.js", "text/javascript; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"LOGO.PNG", "image/png"},
      {"Style.Css", "text/css; charset=utf-8"},
  };
  // Content that sniffs as something else shows that the table wins.
  const std::string binary("\x00\x01\x02", 3);
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFor(c.name, binary), c.type) << c.name;
}

TEST(ContentTypeFor, FontsAndUnknownExtensionsAreSniffed) {
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  std::string woff2("wOF2\x00\x01\x00\x00", 8);
  woff2.append(600, '\x00');
  EXPECT_EQ(ContentTypeFor("Outfit-Latin-Variable.woff2", woff2), "font/woff2");
  // Lower-casing finds no ".woff2" key either, so the signature decides.
  EXPECT_EQ(ContentTypeFor("Outfit.WOFF2", woff2), "font/woff2");
  EXPECT_EQ(ContentTypeFor("notes", "plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("blob.bin", std::string("\x00\xff\x10", 3)), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("empty.dat", ""), "text/plain; charset=utf-8");
}

TEST(ContentTypeFor, SniffsOnlyTheFirst512Bytes) {
  // Text up to the limit, binary after it: the binary tail must not be seen.
  std::string data(512, 'a');
  // These become bytes 512 and 513, just past the part handed to the sniffer.
  data.append(std::string("\x00\x01", 2));
  EXPECT_EQ(ContentTypeFor("data.unknownext", data), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace platform::fileserver

#include "platform/sniff/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::sniff {
namespace {

using namespace std::string_literals;

// The constants of the same names in sniff.cpp sit in an unnamed namespace and cannot be reached
// from here, so a changed type text has to be changed in both places.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // A std::string keeps embedded NULs, but only when the literal has the s suffix; without it the
  // text ends at the first NUL.
  std::string data;
  std::string_view want;
};

std::vector<Case> Cases() {
  return {
      {"Empty", "", kText},
      // Candidates are picked by the first two bytes: data of one byte, or of just a pattern's two.
      {"OneByte", "<", kText},
      {"OneBinaryByte", "\x01", kBinary},
      {"TwoBytePatternAlone", "BM", "image/bmp"},

      // Markup: whitespace skipped, tags in any case, a tag must be terminated.
      {"PageDoctype", "<!doctype html><html lang=\"de\">", kHtml},
      {"HomeFragment", "<div class=\"grid\"></div>", kHtml},
      {"ContentFragmentH2", "<h2>asdf</h2>", kText},
      {"H1", "<h1>x</h1>", kHtml},
      {"MixedCase", "<HtMl>", kHtml},
      {"LeadingWhitespace", "\t\n\x0c\r <html>", kHtml},
      {"VerticalTabIsNoWhitespace", "\x0b<html>", kBinary},
      {"Comment", "<!-- x -->", kHtml},
      {"AnchorWithAttribute", "<a href=\"/\">", kHtml},
      {"AnchorUnterminatedAtEnd", "<a", kText},
      {"LongerTagSharingPrefix", "<abbr>x</abbr>", kText},
      // Tags are compared eight bytes at a time where the data allows; the case bit counts only
      // on letters.
      {"DoctypeUpperCase", "<!DOCTYPE HTML>", kHtml},
      {"DoctypeMixedCaseInTail", "<!doctype hTmL ", kHtml},
      {"DoctypeCaseBitOnPunctuation", "<\x01doctype html>", kBinary},
      {"DoctypeCaseBitOnBlank", "<!doctype\0html>"s, kBinary},
      {"DoctypeOneLetterOff", "<!doctype htmk>", kText},
      {"DoctypeUnterminatedAtEnd", "<!doctype html", kText},
      {"ShortTagShortBody", "<p>", kHtml},
      {"ShortTagLongBody", "<P>paragraph</p>", kHtml},
      {"ShortTagNeighbourLetter", "<q>quote</q>", kText},
      {"Xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", kText},
      {"Pdf", "%PDF-1.7\n", "application/pdf"},
      {"PdfSkipsNoWhitespace", " %PDF-1.7\n", kText},
      {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},

      {"Utf16BeBom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"Utf16LeBom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"Utf8Bom", "\xEF\xBB\xBFhallo", kText},
      {"TextWithAllowedControls", "Grüße\taus\x0cKöln\r\n\x1b[0m", kText},

      {"Gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"Gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"Png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"Bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"Ico", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"Cur", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"Webp", "RIFF\x24\x10\0\0WEBPVP8 "s, "image/webp"},

      // RIFF containers differ only after the size field, which any value may fill.
      {"Avi",
       "RIFF\xFF\xFF\xFF\xFF"
       "AVI LIST"s,
       "video/avi"},
      {"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"RiffOfUnknownForm", "RIFF\x24\0\0\0XXXX"s, kBinary},
      {"Snd", ".snd\0\0\0\x18"s, "audio/basic"},
      {"Aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"Mp3Id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"Ogg", "OggS\0\x02"s, "application/ogg"},
      {"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"Webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},

      // MP4: an ftyp box whose major or a compatible brand begins with "mp4".
      {"Mp4MajorBrand",
       "\0\0\0\x10"
       "ftypmp42\0\0\0\0"s,
       "video/mp4"},
      {"Mp4CompatibleBrand",
       "\0\0\0\x18"
       "ftypisom\0\0\0\0iso2mp41"s,
       "video/mp4"},
      {"Mp4MinorVersionIsNoBrand",
       "\0\0\0\x14"
       "ftypisommp40qt  "s,
       kBinary},
      {"Mp4BrandOutsideBox",
       "\0\0\0\x10"
       "ftypisom\0\0\0\0mp41"s,
       kBinary},
      {"Mp4BoxLongerThanData",
       "\0\0\0\x20"
       "ftypisom\0\0\0\0mp41"s,
       kBinary},
      {"Mp4BoxSizeNotMultipleOf4",
       "\0\0\0\x15"
       "ftypmp42\0\0\0\0isom\0"s,
       kBinary},
      {"FtypWithoutMp4Brand",
       "\0\0\0\x14"
       "ftypqt  \0\0\0\0qt  "s,
       kBinary},

      {"Woff2", "wOF2\0\1\0\0\0\0"s, "font/woff2"},
      {"Woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"Otf", "OTTO\0\x0b\0\x80"s, "font/otf"},
      {"Ttf", "\0\1\0\0\0\x0f\0\x80"s, "font/ttf"},
      {"FontCollection", "ttcf\0\1\0\0"s, "font/collection"},
      {"Eot", "\x9c\x1f\0\0\x50\x1f\0\0\2\0\1\0"s + std::string(22, '\0') + "LP\0\0"s, "application/vnd.ms-fontobject"},

      {"Gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"Wasm", "\0asm\1\0\0\0"s, "application/wasm"},

      {"NulByte", "hallo\0welt"s, kBinary},
      {"Backspace", "hallo\x08welt", kBinary},
      {"ShiftOut", "hallo\x0Ewelt", kBinary},
      {"Substitute", "hallo\x1Awelt", kBinary},
      {"FileSeparator", "hallo\x1Cwelt", kBinary},
      {"UnitSeparator", "hallo\x1Fwelt", kBinary},

      // Only the first 512 bytes count.
      {"BinaryByteLastInLimit", std::string(511, 'a') + '\0', kBinary},
      {"BinaryByteBeyondLimit", std::string(512, 'a') + '\0', kText},
      {"TagCutByLimit", std::string(508, ' ') + "<html>", kText},
      {"TerminatorBeyondLimit", std::string(510, ' ') + "<a>", kText},
      {"TagWithinLimit", std::string(506, ' ') + "<html>" + std::string(100, '\0'), kHtml},
  };
}

// Every byte value, alone in text, at places that fall in the first, a middle and the last of
// the blocks the scan takes at once, and in the bytes after the last whole block.
TEST(DetectContentType, BinaryBytes) {
  const auto binary = [](unsigned b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  };
  for (std::size_t at : {5, 15, 31, 40, 47, 49}) {
    for (unsigned b = 0; b < 256; ++b) {
      std::string data(50, 'a');
      data[at] = static_cast<char>(b);
      EXPECT_EQ(DetectContentType(data), binary(b) ? kBinary : kText) << "byte " << b << " at " << at;
    }
  }
}

// The tags are compared eight bytes at a time where the data allows it, byte by byte where it is
// shorter. Every byte value at every place of each tag and its terminator, in data too short for
// a word and in data long enough, must give the answer of the plain rule: after leading white
// space, the tag's letters in any case, then a blank or ">".
TEST(DetectContentType, TagsOfEveryByteAtEveryPlace) {
  const std::string_view tags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  const auto isPage = [&](std::string_view d) {
    while (!d.empty() && (d[0] == ' ' || d[0] == '\t' || d[0] == '\n' || d[0] == '\f' || d[0] == '\r'))
      d.remove_prefix(1);
    for (std::string_view tag : tags) {
      if (d.size() <= tag.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = d[i] >= 'a' && d[i] <= 'z' ? static_cast<char>(d[i] - 32) : d[i];
        same = same && c == tag[i];
      }
      if (same && (d[tag.size()] == ' ' || d[tag.size()] == '>')) return true;
    }
    return false;
  };
  for (std::string_view tag : tags) {
    const std::string base = std::string(tag) + ">";
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (unsigned b = 0; b < 256; ++b) {
        std::string shortData = base;
        shortData[at] = static_cast<char>(b);
        for (const std::string& d : {shortData, shortData + " and some text after it"}) {
          ASSERT_EQ(DetectContentType(d) == kHtml, isPage(d))
              << "byte " << b << " at " << at << " of " << tag << ", " << d.size() << " bytes";
        }
      }
    }
  }
}

class DetectContentTypeTest : public testing::TestWithParam<Case> {};

TEST_P(DetectContentTypeTest, Detects) { EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want); }

// Each entry becomes a test of its own, such as Signatures/DetectContentTypeTest.Detects/Png, so
// one can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Signatures, DetectContentTypeTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace platform::sniff

#include "platform/sniff/sniff.h"

#include <array>
#include <cstdint>

#include "platform/base/bytes.h"

namespace platform::sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

enum class Match : std::uint8_t {
  kExact,   // every byte equal
  kMasked,  // (data & mask) == pattern, byte by byte
  kHtmlTag, // ASCII letters in any case, then a tag-terminating byte
};

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as pattern
  std::string_view type;
  Match match = Match::kExact;
  bool skipWhitespace = false;
};

constexpr Signature Html(std::string_view tag) { return {tag, {}, kHtml, Match::kHtmlTag, true}; }
constexpr Signature Exact(std::string_view pattern, std::string_view type) {
  return {pattern, {}, type, Match::kExact, false};
}
constexpr Signature Masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {pattern, mask, type, Match::kMasked, false};
}

// Order matters where patterns overlap: the markup checks come first so that a page is never
// taken for something else, and the RIFF containers differ only after their size field.
// Patterns with embedded NULs are written with ""sv so their length survives.
constexpr std::array kSignatures = {
    Html("<!DOCTYPE HTML"), Html("<HTML"), Html("<HEAD"), Html("<SCRIPT"), Html("<IFRAME"),
    Html("<H1"), Html("<DIV"), Html("<FONT"), Html("<TABLE"), Html("<A"), Html("<STYLE"),
    Html("<TITLE"), Html("<B"), Html("<BODY"), Html("<BR"), Html("<P"), Html("<!--"),
    Signature{"<?xml", {}, "text/xml; charset=utf-8", Match::kExact, true},
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // Byte order marks; the fourth byte is a don't-care that still has to be there.
    Masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kText),

    // Images.
    Exact("\0\0\1\0"sv, "image/x-icon"),
    Exact("\0\0\2\0"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\r\n\x1A\n", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),

    // Audio and video (MP4 needs its box walked; see MatchesMp4).
    Exact(".snd", "audio/basic"),
    Masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    Exact("ID3", "audio/mpeg"),
    Exact("OggS\0"sv, "application/ogg"),
    Exact("MThd\0\0\0\x06"sv, "audio/midi"),
    Masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Exact("\x1A\x45\xDF\xA3", "video/webm"),

    // Fonts. EOT is recognised by the "LP" magic at offset 34, after a header of counts.
    Masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    Exact("\0\1\0\0"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    // Archives. RAR is matched by the magic real archives carry ("Rar!"), both format versions.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),

    Exact("\0asm"sv, "application/wasm"),
};

constexpr bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Control bytes that plain text does not contain; tab, line feed, form feed, carriage return
// and escape are allowed.
constexpr bool IsBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool Matches(const Signature& sig, std::string_view data) {
  const std::string_view p = sig.pattern;
  if (data.size() < p.size()) return false;
  switch (sig.match) {
    case Match::kExact:
      return data.substr(0, p.size()) == p;
    case Match::kMasked:
      for (std::size_t i = 0; i < p.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(p[i]))
          return false;
      return true;
    case Match::kHtmlTag:
      // The tag must end here, or "<Bogus" would count as "<B".
      if (data.size() == p.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (ToUpper(data[i]) != p[i])
          return false;
      return data[p.size()] == ' ' || data[p.size()] == '>';
  }
  return false;
}

std::uint32_t ReadBigEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// An ISO base media file opens with an "ftyp" box: a 32-bit size, "ftyp", the major brand, a
// minor version and compatible brands to the end of the box. It is MP4 when the major brand or
// any compatible brand begins with "mp4".
//
//   0        4      8       12       16
//   | size   | ftyp | major | minor  | compatible brands ... | (size bytes in all)
bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = ReadBigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // boxSize is a multiple of 4 and within data, so each 4-byte brand read stays in bounds.
  for (std::size_t at = 16; at < boxSize; at += 4)
    if (data.substr(at, 3) == "mp4") return true;
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) noexcept {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWhitespace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  for (const Signature& sig : kSignatures)
    if (Matches(sig, sig.skipWhitespace ? trimmed : data)) return sig.type;
  if (MatchesMp4(data)) return "video/mp4";
  for (char c : data)
    if (IsBinary(static_cast<unsigned char>(c))) return kBinary;
  return kText;
}

}  // namespace platform::sniff

#include "platform/fileserver/content_type.h"

#include <array>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/sniff/sniff.h"

namespace platform::fileserver {
namespace {

// Lower-case keys only. ".woff2" (and ".woff") are left out on purpose: font files are typed by
// their signature through the sniffer, which knows "wOF2" and "wOFF".
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// No key is longer than this; a longer extension cannot be in the table.
constexpr std::size_t kMaxExtension = 8;

std::string_view Find(std::string_view ext) {
  for (const auto& [key, type] : kTypes)
    if (key == ext) return type;
  return {};
}

}  // namespace

std::string_view Extension(std::string_view baseName) {
  std::size_t dot = baseName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : baseName.substr(dot);
}

std::string_view TypeByExtension(std::string_view ext) {
  if (std::string_view t = Find(ext); !t.empty()) return t;
  if (ext.size() > kMaxExtension) return {};
  std::array<char, kMaxExtension> lower{};
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = ToLower(ext[i]);
  return Find(std::string_view(lower.data(), ext.size()));
}

std::string_view ContentTypeFor(std::string_view baseName, std::string_view content) {
  if (std::string_view t = TypeByExtension(Extension(baseName)); !t.empty()) return t;
  return sniff::DetectContentType(content.substr(0, sniff::kSniffLen));
}

}  // namespace platform::fileserver

// The content sniffer.
//
// Checked: the answer is never empty, and bytes past the sniffing window never change it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sniff = platform::sniff;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view type = sniff::DetectContentType(body);
  if (type.empty()) {
    std::fprintf(stderr, "empty content type\n");
    std::abort();
  }
  if (size > sniff::kSniffLen && sniff::DetectContentType(body.substr(0, sniff::kSniffLen)) != type) {
    std::fprintf(stderr, "bytes past the window changed the type\n");
    std::abort();
  }
  return 0;
}

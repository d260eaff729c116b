// The Accept-Encoding reader that picks a file's form.
//
// Input: one byte saying which forms the file has and which is smaller (bit 0: a Brotli form,
// bit 1: a gzip form, bit 2: the gzip form smaller), then the header value.
//
// Checked: the choice is a form the file has; and it is the same for the header with its ASCII
// letters in upper case, since coding names and the q parameter are read without regard to case.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/fileserver/accept_encoding.h"

namespace fs = platform::fileserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t which = data[0];
  fs::Forms forms;
  forms.identity = 1000;
  if (which & 1) forms.br = (which & 4) ? 600 : 500;
  if (which & 2) forms.gzip = (which & 4) ? 550 : 700;
  std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::Coding got = fs::ChooseCoding(header, forms);

  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: forms %u, header [%.*s]\n", what, which, static_cast<int>(header.size()), header.data());
    std::abort();
  };
  if (got == fs::Coding::kBrotli && forms.br == 0) fail("chose a Brotli form the file lacks");
  if (got == fs::Coding::kGzip && forms.gzip == 0) fail("chose a gzip form the file lacks");
  std::string upper(header);
  for (char& c : upper) c = platform::ToUpper(c);
  if (fs::ChooseCoding(upper, forms) != got) fail("the choice depends on the case of letters");
  return 0;
}

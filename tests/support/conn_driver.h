#pragma once
// Driving a Conn the way its session does, for the connection tests: a handler each test sets,
// and input fed in pieces with the output drained after each.

#include <cstring>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "platform/http/conn.h"

namespace platform::http::conntest {

// A handler whose behaviour each test sets; it records the requests it saw.
struct TestHandler final : Handler {
  std::function<void(ResponseWriter&, const Request&)> fn = [](ResponseWriter& w, const Request&) {
    (void)w.Write("hello");
  };
  mutable std::vector<std::string> seen;
  void Serve(ResponseWriter& w, const Request& r) const override {
    seen.push_back(std::string(r.method) + " " + std::string(r.url().path) + "?" + std::string(r.url().rawQuery));
    fn(w, r);
  }
};

inline const Limits kLimits;

struct Result {
  std::string out;
  bool closed = false;
};

// Feeds input in pieces of step bytes (0: all at once) and drains the output after each piece.
inline Result Feed(const Handler& h, const std::string& input, std::size_t step = 0, Limits limits = {}) {
  Conn c(h, limits);
  Result r;
  auto drain = [&] {
    for (;;) {
      while (c.HasOutput()) {
        iovec iov[64];
        std::size_t n = c.Output(iov, 64);
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
          r.out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
          total += iov[i].iov_len;
        }
        c.Consumed(total);
      }
      if (!c.HasPendingInput()) break;
      c.Resume();
    }
  };
  std::size_t pos = 0;
  if (step == 0) step = input.size() ? input.size() : 1;
  while (pos < input.size() && !c.CloseAfterOutput()) {
    std::span<char> space = c.ReadSpace();
    if (space.empty()) break;
    std::size_t n = std::min({step, space.size(), input.size() - pos});
    std::memcpy(space.data(), input.data() + pos, n);
    pos += n;
    c.Received(n);
    drain();
    c.Trim();
  }
  r.closed = c.CloseAfterOutput();
  return r;
}

// The output queued so far, taken as if written.
inline std::string Written(Conn& c) {
  std::string out;
  iovec iov[8];
  std::size_t n = c.Output(iov, 8);
  for (std::size_t i = 0; i < n; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  c.Consumed(out.size());
  return out;
}

// Date changes from second to second; compare answers without it.
inline std::string NoDate(std::string s) { return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), ""); }

inline const std::string kGet = "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace platform::http::conntest

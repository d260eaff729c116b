#pragma once
// Test doubles for handler tests: a request built from a method and target as the server would
// build it, and a response writer that records what a handler sent.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/arena.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::httptest {

// A request with its own arena, headers and URL record. The target must parse.
class TestRequest {
 public:
  TestRequest(std::string method, std::string target,
              std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}, int minor = 1)
      : method_(std::move(method)), target_(std::move(target)), header_(arena_.resource()), url_(arena_.resource()),
        request_(http::Context(arena_), header_, url_) {
    for (const auto& [name, value] : headers) header_.Add(name, value);
    parsed_ = http::ParseTarget(target_, url_);
    request_.method = method_;
    request_.target = target_;
    request_.versionMinor = minor;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  bool parsed() const { return parsed_; }
  http::Request& request() { return request_; }
  http::URL& url() { return url_; }
  Arena& arena() { return arena_; }

 private:
  std::string method_, target_;
  Arena arena_;
  http::Header header_;
  http::URL url_;
  http::Request request_;
  bool parsed_ = false;
};

// Records status, headers and body. Headers are taken as they stood when the status was written
// (or the first body byte), as a real server would send them; later changes are not seen.
class Recorder final : public http::ResponseWriter {
 public:
  Recorder() : live_(arena_.resource()), sent_(arena_.resource()) {}

  http::Header& Headers() override { return live_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    for (const auto& f : live_.fields()) sent_.Add(f.name, f.value);
  }
  Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body_.append(bytes);
    return {};
  }
  bool Flush() override {
    WriteHeader(200);
    return true;
  }

  // 0 while nothing was written.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const http::Header& header() const { return status_ != 0 ? sent_ : live_; }
  std::string_view Get(std::string_view name) const { return header().Get(name); }
  bool Has(std::string_view name) const { return header().Has(name); }

 private:
  Arena arena_;
  http::Header live_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace platform::httptest

#pragma once
// Test doubles for handler and component tests: a request built from a method and target as the
// server would build it, and a response writer that records what was sent to it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/arena.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::httptest {

// A request with its own arena, headers and URL record. The target must parse.
class TestRequest {
 public:
  TestRequest(std::string method, std::string target,
              std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}, int minor = 1)
      : method_(std::move(method)),
        target_(std::move(target)),
        header_(arena_.resource()),
        url_(arena_.resource()),
        request_(http::Context(arena_), header_, url_) {
    for (const auto& [name, value] : headers) header_.Add(name, value);
    parsed_ = http::ParseTarget(target_, url_);
    request_.method = method_;
    request_.target = target_;
    request_.version = 10 + minor;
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

// Records what a handler or component sent: status, headers, body, and how it was written.
// Headers are taken as they stood when the status was written (or the first body byte), as a
// real server would send them; later changes are not seen.
class Recorder : public http::ResponseWriter {
 public:
  Recorder() : live_(arena_.resource()), sent_(arena_.resource()) {}

  http::Header& Headers() override { return live_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    for (const auto& f : live_.fields()) sent_.Add(f.name, f.value);
  }
  Error Write(std::string_view bytes) override { return Take(bytes); }
  Error WriteStatic(std::string_view bytes) override {
    Error err = Take(bytes);
    if (!err) statics_.push_back(bytes);
    return err;
  }
  bool Flush() override {
    WriteHeader(200);
    ++flushes_;
    return true;
  }

  // Room for this much, so that recording allocates nothing while a handler runs (for tests that
  // count allocations).
  void Reserve(std::size_t bytes, std::size_t writes) {
    body_.reserve(bytes);
    ends_.reserve(writes);
    statics_.reserve(writes);
  }

  // Every write from the n-th call on (counted from 0, failed calls included) fails with err and
  // records nothing, as on a connection that broke.
  void FailWritesFrom(int n, Error err) {
    failFrom_ = n;
    failure_ = std::move(err);
  }

  // 0 while nothing was written.
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const http::Header& header() const { return status_ != 0 ? sent_ : live_; }
  std::string_view Get(std::string_view name) const { return header().Get(name); }
  bool Has(std::string_view name) const { return header().Has(name); }
  // Each write that succeeded, as it came.
  std::vector<std::string_view> writes() const {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (std::size_t end : ends_) {
      out.push_back(std::string_view(body_).substr(at, end - at));
      at = end;
    }
    return out;
  }
  // The pieces handed over by reference (WriteStatic), pointing where the handler's bytes lie.
  const std::vector<std::string_view>& statics() const { return statics_; }
  int writeCalls() const { return calls_; }
  int flushes() const { return flushes_; }

 private:
  Error Take(std::string_view bytes) {
    const int call = calls_++;
    if (failFrom_ >= 0 && call >= failFrom_) return failure_;
    WriteHeader(200);
    body_.append(bytes);
    ends_.push_back(body_.size());
    return {};
  }

  Arena arena_;
  http::Header live_, sent_;
  int status_ = 0;
  std::string body_;
  std::vector<std::size_t> ends_;  // where each write ends in body_
  std::vector<std::string_view> statics_;
  int calls_ = 0, flushes_ = 0, failFrom_ = -1;
  Error failure_;
};

}  // namespace platform::httptest

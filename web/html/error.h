#pragma once
// The error of a template expression that failed: where it stands in which template.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace html {

// Stands in for the source name of a template that has none.
inline constexpr std::string_view kDefaultSourceName = "template";

class RenderError final : public platform::ErrorBase {
 public:
  RenderError(platform::Error err, std::string sourceName, int line, int col)
      : err_(std::move(err)), sourceName_(std::move(sourceName)), line_(line), col_(col) {}

  // "SOURCE: error at line L, col C: MESSAGE"
  std::string Message() const override;
  platform::Error Cause() const override { return err_; }

 private:
  platform::Error err_;
  std::string sourceName_;
  int line_;
  int col_;
};

platform::Error NewRenderError(platform::Error err, std::string_view sourceName, int line, int col);

}  // namespace html

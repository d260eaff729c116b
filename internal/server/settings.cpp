/*
 * Turns environment values into file server options and a metrics address. The Parse functions
 * take plain strings and report a bad value as an error, so they can be tested without an
 * environment; the FromEnv functions call them and end the process on such an error.
 */
#include "internal/server/settings.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/log/log.h"

namespace server {
namespace {

platform::Error Refuse(std::string_view name, std::string_view value, std::string_view want) {
  std::string text;
  text.append(name).append("=").append(value).append(": want ").append(want);
  return platform::Error::New(std::move(text));
}

}  // namespace

platform::Error ParseFileSettings(const char* compress, const char* maxAge, platform::fileserver::Options& out) {
  // Starts from the defaults, so nothing of an earlier call remains. After an error out may be
  // half filled: "1" with "31536001" leaves compress on.
  out = {};
  if (std::string_view v = compress ? compress : ""; !v.empty()) {
    if (v != "0" && v != "1") return Refuse("QM_COMPRESS", v, "0 or 1");
    out.compress = v == "1";
  }
  if (std::string_view v = maxAge ? maxAge : ""; !v.empty()) {
    std::string want = "a whole number of seconds from 0 to ";
    want.append(std::to_string(kMaxStaticMaxAge));
    // Unsigned: no sign is taken, nor blanks.
    std::uint64_t n = 0;
    // from_chars stops at the first non-digit: "1h" reads 1 with p at the h, so p must also have
    // reached the end. Too many digits set ec.
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n > static_cast<std::uint64_t>(kMaxStaticMaxAge))
      return Refuse("QM_STATIC_MAX_AGE", v, want);
    // "0" stores a lifetime of 0, which differs from leaving maxAge unset.
    out.maxAge = static_cast<std::int64_t>(n);
  }
  return {};
}

platform::Error ParseMetricsSetting(const char* value, std::optional<platform::metrics::ListenAddress>& out) {
  // Cleared first, so a refused value leaves no earlier address behind.
  out.reset();
  std::string_view v = value ? value : "";
  if (v.empty()) return {};
  platform::metrics::ListenAddress a;
  if (!platform::metrics::ParseListenAddress(v, &a))
    return Refuse("QM_METRICS", v, "PORT or HOST:PORT, with a port from 1 to 65535");
  out = std::move(a);
  return {};
}

namespace {

[[noreturn]] void Invalid(const platform::Error& err) {
  platform::log::Error("invalid setting", {platform::log::Err("err", err)});
  std::exit(1);
}

}  // namespace

platform::fileserver::Options FileSettingsFromEnv() {
  platform::fileserver::Options options;
  if (platform::Error err = ParseFileSettings(std::getenv("QM_COMPRESS"), std::getenv("QM_STATIC_MAX_AGE"), options))
    Invalid(err);
  return options;
}

std::optional<platform::metrics::ListenAddress> MetricsSettingFromEnv() {
  std::optional<platform::metrics::ListenAddress> address;
  if (platform::Error err = ParseMetricsSetting(std::getenv("QM_METRICS"), address)) Invalid(err);
  return address;
}

}  // namespace server

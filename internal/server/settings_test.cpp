/*
 * Checks the two setting parsers on unset, empty, valid and refused values, comparing error
 * messages word for word because they name the setting and the value to whoever starts the server.
 */
#include "internal/server/settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace server {
namespace {

// The rows cover both ends of the range, with 31536000 accepted and 31536001 refused, and texts
// that a laxer number reader would take, such as "+60", " 60" and "1h".
TEST(ParseFileSettings, Table) {
  struct Case {
    const char* compress;
    const char* maxAge;
    bool compressOn;
    // nullopt means no lifetime was set, which is not the same as 0.
    std::optional<std::int64_t> age;
    const char* error;  // "" when valid
  } cases[] = {
      {nullptr, nullptr, false, std::nullopt, ""},
      {"", "", false, std::nullopt, ""},
      {"0", nullptr, false, std::nullopt, ""},
      {"1", "0", true, 0, ""},
      {nullptr, "3600", false, 3600, ""},
      {nullptr, "0031536000", false, 31536000, ""},
      {"yes", nullptr, false, std::nullopt, "QM_COMPRESS=yes: want 0 or 1"},
      {"1 ", nullptr, false, std::nullopt, "QM_COMPRESS=1 : want 0 or 1"},
      {"01", nullptr, false, std::nullopt, "QM_COMPRESS=01: want 0 or 1"},
      {"1", "31536001", false, std::nullopt,
       "QM_STATIC_MAX_AGE=31536001: want a whole number of seconds from 0 to 31536000"},
      {nullptr, "99999999999999999999999", false, std::nullopt,
       "QM_STATIC_MAX_AGE=99999999999999999999999: want a whole number of seconds from 0 to 31536000"},
      {nullptr, "-1", false, std::nullopt, "QM_STATIC_MAX_AGE=-1: want a whole number of seconds from 0 to 31536000"},
      {nullptr, "+60", false, std::nullopt, "QM_STATIC_MAX_AGE=+60: want a whole number of seconds from 0 to 31536000"},
      {nullptr, "1h", false, std::nullopt, "QM_STATIC_MAX_AGE=1h: want a whole number of seconds from 0 to 31536000"},
      {nullptr, "1.5", false, std::nullopt, "QM_STATIC_MAX_AGE=1.5: want a whole number of seconds from 0 to 31536000"},
      {nullptr, " 60", false, std::nullopt, "QM_STATIC_MAX_AGE= 60: want a whole number of seconds from 0 to 31536000"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; a null pointer cannot become a string, so it is shown as
    // "(unset)".
    SCOPED_TRACE(std::string(c.compress ? c.compress : "(unset)") + " / " + (c.maxAge ? c.maxAge : "(unset)"));
    platform::fileserver::Options o;
    platform::Error err = ParseFileSettings(c.compress, c.maxAge, o);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // On a refused row the options are not compared, so its compressOn and age have no effect.
    if (!err) {
      EXPECT_EQ(o.compress, c.compressOn);
      EXPECT_EQ(o.maxAge, c.age);
    }
  }
}

// The address itself is read by ParseListenAddress (its own table); here: off, on, refused.
TEST(ParseMetricsSetting, OffUnlessSetAndRefusedWithItsName) {
  // One variable serves all the calls, so that the last one starts with an address already in it.
  std::optional<platform::metrics::ListenAddress> a;
  EXPECT_FALSE(ParseMetricsSetting(nullptr, a));
  EXPECT_FALSE(a);
  EXPECT_FALSE(ParseMetricsSetting("", a));
  EXPECT_FALSE(a);
  EXPECT_FALSE(ParseMetricsSetting("[::1]:9100", a));
  // Asserted, because the next lines dereference it. The brackets around the IPv6 host are not
  // part of the parsed host.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, 9100);
  platform::Error err = ParseMetricsSetting("yes", a);
  EXPECT_EQ(err.Message(), "QM_METRICS=yes: want PORT or HOST:PORT, with a port from 1 to 65535");
  // The refusal has also cleared the address left by the call before.
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace server

#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace valmor::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, String) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00B5s"},
      {1500, "1.5\u00B5s"},
      {500 * Duration::kMillisecond, "500ms"},
      {1'100'000, "1.1ms"},
      {Duration::kSecond, "1s"},
      {1500 * Duration::kMillisecond, "1.5s"},
      {2 * Duration::kSecond, "2s"},
      {4 * Duration::kSecond, "4s"},
      {64 * Duration::kSecond, "1m4s"},
      {2 * Duration::kMinute, "2m0s"},
      {Duration::kHour, "1h0m0s"},
      {Duration::kHour + 1, "1h0m0.000000001s"},
      {-1, "-1ns"},
      {-1500 * Duration::kMillisecond, "-1.5s"},
      {-2 * Duration::kMinute, "-2m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration{c.ns}.String(), c.want) << c.ns;
  }
}

TEST(Duration, ParseAccepts) {
  constexpr int64_t s = Duration::kSecond;
  constexpr int64_t ms = Duration::kMillisecond;
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90s", 90 * s},
      {"+5s", 5 * s},
      {"-5s", -5 * s},
      {"1m30s", 90 * s},
      {"2m", 120 * s},
      {"1.5h", 90 * Duration::kMinute},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", 1004 * ms},
      {"100.00100s", 100 * s + ms},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00B5s", 12'000},
      {"12\u03BCs", 12'000},
      {"13ms", 13 * ms},
      {"16h", 16 * Duration::kHour},
      {"10.5s4m", 4 * Duration::kMinute + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * Duration::kMinute + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", Duration::kHour + 2 * Duration::kMinute + 3 * s + 4 * ms + 5006},
      {"0.3333333333333333333h", 20 * Duration::kMinute},
      {"0.830103483285477580700h", 49 * Duration::kMinute + 48 * s + 372'539'827},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->ns, c.want) << c.text;
  }
}

TEST(Duration, ParseRejects) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+-1s", "invalid duration \"+-1s\""},
      {"90", "missing unit in duration \"90\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1s1", "missing unit in duration \"1s1\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1\xffs", "unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      // Two terms of 2^63 each must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       "invalid duration \"9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " parsed as " << got->ns;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST(Duration, StringParsesBack) {
  const int64_t values[] = {
      0, 1, 999, 1001, 1'234'567, 61 * Duration::kSecond + 5, -Duration::kHour - 7, kMax, kMin};
  for (int64_t v : values) {
    Result<Duration> got = ParseDuration(Duration{v}.String());
    ASSERT_TRUE(got.ok()) << v;
    EXPECT_EQ(got->ns, v);
  }
}

}  // namespace
}  // namespace valmor::base

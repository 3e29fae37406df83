#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace valmor::base {

// A signed count of nanoseconds.
struct Duration {
  int64_t ns = 0;

  static constexpr int64_t kNanosecond = 1;
  static constexpr int64_t kMicrosecond = 1000;
  static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr int64_t kSecond = 1000 * kMillisecond;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  static constexpr Duration Seconds(int64_t n) { return Duration{n * kSecond}; }
  static constexpr Duration Millis(int64_t n) { return Duration{n * kMillisecond}; }

  // Unit letters, no spaces, largest unit first: "1.5s", "2m0s", "500ms", "0s".
  std::string String() const;

  friend constexpr bool operator==(Duration a, Duration b) { return a.ns == b.ns; }
  friend constexpr auto operator<=>(Duration a, Duration b) { return a.ns <=> b.ns; }
};

// Parses "90s", "1m30s", "1.5h", "-2ms", "0". A number without a unit, an
// empty text and values beyond the 64-bit range are rejected.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace valmor::base

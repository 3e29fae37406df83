#include <charconv>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/format.h"

namespace valmor::base {

namespace {

// The magnitude of the most negative duration; every sum is checked against
// it so that "-9223372036854775808ns" still parses.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Consumes leading decimal digits; false when their value passes the limit.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  *x = 0;
  auto [end, err] = std::from_chars(s->data(), s->data() + s->size(), *x);
  if (err == std::errc::invalid_argument) return true;  // no digits: the caller decides
  if (err == std::errc::result_out_of_range || *x > kMagnitudeLimit) return false;
  s->remove_prefix(static_cast<size_t>(end - s->data()));
  return true;
}

// Consumes leading fraction digits. Digits beyond 64-bit precision are
// skipped rather than rejected: they cannot change the nanosecond count.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size() && ascii::IsDigit((*s)[i]); i++) {
    if (overflow) continue;
    if (*x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return Duration::kNanosecond;
  if (unit == "us") return Duration::kMicrosecond;
  if (unit == "\xC2\xB5s") return Duration::kMicrosecond;  // U+00B5 micro sign
  if (unit == "\xCE\xBCs") return Duration::kMicrosecond;  // U+03BC Greek small letter mu
  if (unit == "ms") return Duration::kMillisecond;
  if (unit == "s") return Duration::kSecond;
  if (unit == "m") return Duration::kMinute;
  if (unit == "h") return Duration::kHour;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [orig] { return Errorf("invalid duration %q", orig); };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || ascii::IsDigit(s[0]))) return invalid();

    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return invalid();
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !ascii::IsDigit(s[i])) i++;
    if (i == 0) return Errorf("missing unit in duration %q", orig);
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) return Errorf("unknown unit %q in duration %q", unit_text, orig);

    if (v > kMagnitudeLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // f < scale, so the product stays below one unit (at most an hour in
      // nanoseconds) and the conversion back to an integer is exact enough
      // and always in range.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMagnitudeLimit) return invalid();
    }
    // Checked before adding: two maximal terms would wrap around to zero.
    if (v > kMagnitudeLimit - total) return invalid();
    total += v;
  }
  if (neg) return Duration{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kMagnitudeLimit - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace valmor::base

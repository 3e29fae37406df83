#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace valmor::base {
namespace {

TEST(Quote, EscapesLikeGo) {
  using namespace std::string_literals;
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1B\x7F"s, R"("\x00\x01\x1b\x7f")"},
      // Printable non-ASCII stays as it is, combining marks and symbols too.
      {"отчёт — «ок» · …", "\"отчёт — «ок» · …\""},
      {"日本語 e\u0301 \U0001F600 \uFFFD", "\"日本語 e\u0301 \U0001F600 \uFFFD\""},
      // C1 controls, format characters, separators.
      {"\u0080\u0085\u009F", R"("\u0080\u0085\u009f")"},
      {"\u00AD\u200B\u200E\uFEFF", R"("\u00ad\u200b\u200e\ufeff")"},
      {"\u00A0\u2028\u2029\u3000", R"("\u00a0\u2028\u2029\u3000")"},
      // Unassigned and private use; above the BMP the long form.
      {"\u0378\uE000\U000E0001\U0010FFFF", R"("\u0378\ue000\U000e0001\U0010ffff")"},
      // Each byte of invalid UTF-8 on its own: stray, truncated, overlong,
      // surrogate, beyond U+10FFFF.
      {"a\xFF"
       "b",
       R"("a\xffb")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(EscapeControls, OnlyWhatCouldBreakTheLine) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: unchanged
  };
  const Case cases[] = {
      {"t\n::error::x", R"(t\n::error::x)"},
      {"a\r\n##vso[task]", R"(a\r\n##vso[task])"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {std::string_view("\0\a\b\f\v\x7f", 6), R"(\x00\a\b\f\v\x7f)"},
      {"\u0085|\u009f|\u2028|\u2029", R"(\u0085|\u009f|\u2028|\u2029)"},
      // Tab, quotes, backslashes, letters, other non-printables and invalid
      // UTF-8 stay byte for byte.
      {"a\tb \"q\" \\ Ключ — ✓ \u00a0\u200b\u00ad", ""},
      {"\xFF\xC2|\xE2\x80|\xC0\x8A|\xED\xA0\x80", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want.empty() ? c.in : c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace valmor::base

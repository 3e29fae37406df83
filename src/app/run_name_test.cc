#include "app/run_name.h"

#include <gtest/gtest.h>

namespace valmor::app {
namespace {

TEST(DefaultRunName, LastElementOfTheFirstPathAndLocalTime) {
  std::tm at = {};
  at.tm_year = 2025 - 1900;
  at.tm_mon = 2;
  at.tm_mday = 7;
  at.tm_hour = 9;
  at.tm_min = 5;
  using sys::path::Style;
  struct Case {
    std::string path;
    Style style;
    std::string want;
  } cases[] = {
      {"./reports/", Style::kPosix, "reports 2025-03-07 09:05"},
      {"build//test-results/./junit", Style::kPosix, "junit 2025-03-07 09:05"},
      {".", Style::kPosix, "autotests 2025-03-07 09:05"},
      {"", Style::kPosix, "autotests 2025-03-07 09:05"},
      {"/", Style::kPosix, "autotests 2025-03-07 09:05"},
      {"//", Style::kPosix, "autotests 2025-03-07 09:05"},
      {"..", Style::kPosix, ".. 2025-03-07 09:05"},
      {"a/b/..", Style::kPosix, "a 2025-03-07 09:05"},
      {"отчёты", Style::kPosix, "отчёты 2025-03-07 09:05"},
      {"C:\\", Style::kWindows, "autotests 2025-03-07 09:05"},
      {"C:", Style::kWindows, "autotests 2025-03-07 09:05"},
      {"C:\\ci\\reports\\", Style::kWindows, "reports 2025-03-07 09:05"},
      {"\\\\host\\share\\out/junit", Style::kWindows, "junit 2025-03-07 09:05"},
      {"\\\\host\\share\\", Style::kWindows, "autotests 2025-03-07 09:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultRunName({c.path, "ignored"}, at, c.style), c.want) << c.path;
  }
}

}  // namespace
}  // namespace valmor::app

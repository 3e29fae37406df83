#include <gtest/gtest.h>

#include "sys/path.h"

namespace valmor::sys::path {
namespace {

// A Windows build takes both separators, drive letters and shares when no
// style is named.
TEST(PathWin32, NativeRulesAreWindows) {
  EXPECT_EQ(kNative, Style::kWindows);
  EXPECT_EQ(Clean("C:/reports/./junit/"), "C:\\reports\\junit");
  EXPECT_EQ(Base("\\\\ci\\share\\отчёты\\"), "отчёты");
  EXPECT_EQ(Join({"build/test-results", "a.xml"}), "build\\test-results\\a.xml");
}

}  // namespace
}  // namespace valmor::sys::path

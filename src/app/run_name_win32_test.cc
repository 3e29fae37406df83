#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_name.h"

namespace valmor::app {
namespace {

// The name the tool gives a run on Windows, from the paths as a Windows
// user writes them, stamped with the Windows clock's local time.
TEST(RunNameWin32, WindowsPathsByDefault) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"C:\\ci\\build\\test-results\\", "test-results"},
      {"build/test-results\\junit", "junit"},
      {"C:\\", "autotests"},
      {"C:", "autotests"},
      {"\\\\ci-host\\reports", "autotests"},
      {"\\\\ci-host\\reports\\отчёты", "отчёты"},
  };
  for (const auto& c : cases) {
    const std::string got = defaultRunName({c.path});
    // "<name> YYYY-MM-DD HH:MM"
    ASSERT_EQ(got.size(), c.want.size() + 17) << c.path << ": " << got;
    EXPECT_EQ(got.substr(0, c.want.size() + 1), c.want + " ") << c.path;
    EXPECT_EQ(got[c.want.size() + 5], '-') << got;
    EXPECT_EQ(got[c.want.size() + 14], ':') << got;
  }
}

}  // namespace
}  // namespace valmor::app

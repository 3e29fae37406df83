/*
 * Runs Clean, Base and Join on literal inputs and compares the results with literal answers. The
 * style is named in every call, so both sets of rules are checked whatever the host.
 */
#include "sys/path.h"

#include <gtest/gtest.h>

namespace valmor::sys::path {
namespace {

// Both views point at string literals, so they stay valid as long as the tables do.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(Path, CleanPosix) {
  // In "a/b/../../.." the first two ".." remove b and a; the third finds nothing to remove and
  // stays, as the path is relative. After a root it is dropped instead.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./reports/", "reports"},
      {"/./a/.", "/a"},
      {"a/b/..", "a"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"abc/./../def", "def"},
      {"..", ".."},
      {"a\\b", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in, Style::kPosix), c.want) << "in=" << c.in;
}

TEST(Path, CleanWindows) {
  // "a/../c:" would clean to "c:", which names a drive, so ".\" goes in front. "//host/share/"
  // keeps its last separator because what follows the volume is a root.
  const Case cases[] = {
      {"", "."},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:/", "c:\\"},
      {"c:\\abc\\..\\..", "c:\\"},
      {"c:abc\\..", "c:."},
      {"a/b\\c//d", "a\\b\\c\\d"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"\\\\\\x", "\\x"},  // three separators: no share, just a root
      {"a/../c:", ".\\c:"},
      {"\\a\\..\\??\\x", "\\.\\??\\x"},
      {"..\\a\\..\\..", "..\\.."},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in, Style::kWindows), c.want) << "in=" << c.in;
}

TEST(Path, Base) {
  const Case posix[] = {
      {"", "."},     {".", "."},  {"/", "/"},       {"////", "/"}, {"a/b", "b"},
      {"a/b/", "b"}, {"/a", "a"}, {"a\\b", "a\\b"}, {"..", ".."},
  };
  for (const Case& c : posix) EXPECT_EQ(Base(c.in, Style::kPosix), c.want) << "in=" << c.in;
  // Trailing separators go first, then the volume: "c:\" becomes "c:", then nothing, which gives a
  // single separator.
  const Case windows[] = {
      {"c:", "\\"},
      {"c:\\", "\\"},
      {"c:.", "."},
      {"c:\\a\\b", "b"},
      {"c:a", "a"},
      {"a/b\\c/", "c"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\", "\\"},
      {"\\\\host\\share\\a", "a"},
      {"\\", "\\"},
  };
  for (const Case& c : windows) EXPECT_EQ(Base(c.in, Style::kWindows), c.want) << "in=" << c.in;
}

TEST(Path, Join) {
  EXPECT_EQ(Join({"a", "b"}, Style::kPosix), "a/b");
  EXPECT_EQ(Join({".", "b"}, Style::kPosix), "b");
  EXPECT_EQ(Join({"./reports/", "x.xml"}, Style::kPosix), "reports/x.xml");
  EXPECT_EQ(Join({"/", "a"}, Style::kPosix), "/a");
  // The empty element is skipped, and Clean folds the three slashes of "a///b" into one.
  EXPECT_EQ(Join({"a//", "", "b"}, Style::kPosix), "a/b");
  EXPECT_EQ(Join({"", ""}, Style::kPosix), "");
  EXPECT_EQ(Join({"", "a"}, Style::kPosix), "a");

  EXPECT_EQ(Join({"a", "b"}, Style::kWindows), "a\\b");
  EXPECT_EQ(Join({"C:", "f"}, Style::kWindows), "C:f");
  EXPECT_EQ(Join({"C:", "\\f"}, Style::kWindows), "C:\\f");
  // After an element ending in a separator, the next one loses its leading separators; otherwise
  // "\" and "\host" would form a share name.
  EXPECT_EQ(Join({"\\", "\\host", "share"}, Style::kWindows), "\\host\\share");
  EXPECT_EQ(Join({"//host/share", "x"}, Style::kWindows), "\\\\host\\share\\x");
}

}  // namespace
}  // namespace valmor::sys::path

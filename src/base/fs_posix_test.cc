#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs_platform.h"
#include "base/fs_testing.h"

namespace valmor::base::fs {
namespace {

// Listed itself, a link to a directory is followed only as the root of a
// walk: below it, one swapped in after the listing is not entered.
TEST(FsPosix, ListingFollowsALinkOnlyWhenAsked) {
  TempDir dir;
  dir.Write("target/inside.xml", "");
  const std::string link = dir.Symlink(dir / "target", "link");
  std::vector<internal::Listed> listed;
  EXPECT_EQ(internal::ListDir(link, false, listed).Text(),
            "open " + link + ": Not a directory");
  EXPECT_TRUE(listed.empty());
  ASSERT_FALSE(internal::ListDir(link, true, listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "inside.xml");
  EXPECT_FALSE(listed[0].is_dir);
}

}  // namespace
}  // namespace valmor::base::fs

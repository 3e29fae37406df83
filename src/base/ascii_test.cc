#include "base/ascii.h"

#include <gtest/gtest.h>

namespace valmor::base::ascii {
namespace {

TEST(Ascii, OnlyLettersFold) {
  EXPECT_EQ(ToLower("UTF-8 É \xC3\x89 [@Z`]"), "utf-8 É \xC3\x89 [@z`]");
  EXPECT_TRUE(EqualFold("Location:", "location:"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(HasPrefixFold("LOCATION: /x", "location:"));
  EXPECT_FALSE(HasPrefixFold("Loc", "location:"));
}

TEST(Ascii, Digits) {
  const struct {
    char c;
    int hex;
    bool digit;
  } cases[] = {{'0', 0, true}, {'9', 9, true}, {'a', 10, false}, {'F', 15, false},
               {'g', -1, false}, {'/', -1, false}, {':', -1, false}, {'\xB9', -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HexValue(c.c), c.hex) << c.c;
    EXPECT_EQ(IsDigit(c.c), c.digit) << c.c;
  }
}

}  // namespace
}  // namespace valmor::base::ascii

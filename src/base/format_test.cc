/*
 * Checks the text written for verbs and for a missing argument, and that %w, unlike %v, makes its
 * argument the new error's cause.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace valmor::base {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%d|%s|%v|%q|%%", int64_t{-7}, "a b", Duration::Seconds(2), "x\ny"),
            "-7|a b|2s|\"x\\ny\"|%");
  EXPECT_EQ(Sprintf("%s and %d", "one"), "one and %!d(MISSING)");
}

TEST(Format, WrapKeepsCauseAndText) {
  Error root = NewError("root cause");
  Error wrapped = Errorf("обход %s: %w", "dir", root);
  EXPECT_EQ(wrapped.Text(), "обход dir: root cause");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_EQ(wrapped.Unwrap(), root);
  // Root must be found through two wraps, but not the other way round.
  Error twice = Errorf("%s: %w", "f.xml", wrapped);
  EXPECT_TRUE(Is(twice, root));
  EXPECT_FALSE(Is(root, twice));
  EXPECT_FALSE(Errorf("plain %v", root).Unwrap());
}

}  // namespace
}  // namespace valmor::base

#include "base/spool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valmor::base {
namespace {

// Bytes that tell every offset apart, so that a piece read from the wrong
// place or written twice shows.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Pieces around the staging buffer's size (1 MiB): many small ones that
// fill it exactly and spill over, one that fits beside what is staged, and
// ones long enough to go to the file at once.
TEST(Spool, ReadsBackWhatWasWritten) {
  const size_t kMiB = size_t{1} << 20;
  const std::vector<size_t> pieces = {0, 1,        4095, kMiB - 4096, 1,       kMiB,
                                      7, 3 * kMiB, 100,  kMiB - 107,  kMiB + 1};
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "memory file" : "in memory");
    Spool spool = file ? Spool::Create() : Spool();
    std::string want;
    for (size_t i = 0; i < pieces.size(); i++) {
      const std::string piece = Pattern(pieces[i], i);
      ASSERT_FALSE(spool.Write(piece));
      want += piece;
    }
    ASSERT_FALSE(spool.Flush());
    EXPECT_EQ(spool.size(), want.size());
#ifndef _WIN32  // Windows keeps the body in memory
    if (file) {
      EXPECT_FALSE(spool.in_memory()) << "no memory file on this Linux";
    }
#endif
    Result<std::string> all = spool.ReadAll();
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_TRUE(*all == want);

    // Read back in pieces from anywhere, again and again, as a resend does.
    Spool moved = std::move(spool);
    for (const size_t at : {size_t{0}, kMiB - 1, want.size() - 5, want.size(), want.size() + 9}) {
      char buf[16] = {0};
      Result<size_t> got = moved.ReadAt(at, buf, sizeof buf);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      const size_t expect = at < want.size() ? std::min(sizeof buf, want.size() - at) : 0;
      ASSERT_EQ(*got, expect) << at;
      EXPECT_EQ(std::string(buf, *got), want.substr(std::min(at, want.size()), expect)) << at;
    }
  }
}

TEST(Spool, OverBytesHeldElsewhere) {
  const std::string bytes = "<testsuites/>";
  Spool spool = Spool::Over(bytes);
  EXPECT_EQ(spool.size(), bytes.size());
  EXPECT_EQ(*spool.ReadAll(), bytes);
  EXPECT_TRUE(spool.Write("x"));
  EXPECT_TRUE(spool.Write("")) << "a failure sticks";
  EXPECT_EQ(*spool.ReadAll(), bytes);
}

}  // namespace
}  // namespace valmor::base

#include "sys/spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/memory.h"

namespace valmor::sys {
namespace {

// Bytes that tell every offset apart, so that a piece read from the wrong
// place or written twice shows.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Pieces around the block's grain (2 MiB), written and filled in place, so
// that the block grows (and moves) several times with bytes in it.
TEST(Spool, ReadsBackWhatWasWritten) {
  const size_t kMiB = size_t{1} << 20;
  const std::vector<size_t> pieces = {0, 1, 4095, 2 * kMiB - 4096, 1, 2 * kMiB, 7, 5 * kMiB, 100};
  Spool spool;
  std::string want;
  for (size_t i = 0; i < pieces.size(); i++) {
    const std::string piece = Pattern(pieces[i], i);
    if (i % 2 == 0) {
      ASSERT_FALSE(spool.Write(piece));
    } else {
      base::Result<char*> room = spool.Room(piece.size() + 10);
      ASSERT_TRUE(room.ok()) << room.error().Text();
      std::memcpy(*room, piece.data(), piece.size());
      spool.Grew(piece.size());
    }
    want += piece;
  }
  EXPECT_EQ(spool.size(), want.size());
  EXPECT_TRUE(spool.Tail(0) == want);

  // Read back in pieces from anywhere, again and again, as a resend does.
  Spool moved = std::move(spool);
  for (const size_t at : {size_t{0}, kMiB - 1, want.size() - 5, want.size(), want.size() + 9}) {
    char buf[16] = {0};
    base::Result<size_t> got = moved.ReadAt(at, buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const size_t expect = at < want.size() ? std::min(sizeof buf, want.size() - at) : 0;
    ASSERT_EQ(*got, expect) << at;
    EXPECT_EQ(std::string(buf, *got), want.substr(std::min(at, want.size()), expect)) << at;
  }
  EXPECT_EQ(spool.size(), 0u) << "moved from";
}

// Files read to the end and cut down to their payload there: what is cut
// away stays behind as gaps that reading steps over, wherever a read starts
// and ends.
TEST(Spool, KeepsAPartOfItsEnd) {
  Spool spool;
  std::string want = "head\n";
  ASSERT_FALSE(spool.Write(want));
  for (const std::string_view payload : {"first", "", "second payload", "x"}) {
    const size_t start = spool.size();
    ASSERT_FALSE(spool.Write("<?xml?><r>" + std::string(payload) + "</r>\n"));
    const std::string_view tail = spool.Tail(start);
    spool.Keep(start, tail.substr(10, payload.size()));
    EXPECT_EQ(spool.Tail(start), payload);
    ASSERT_FALSE(spool.Write("\n"));
    want += std::string(payload) + "\n";
  }
  // Cut twice from the same offset.
  const size_t twice = spool.size();
  ASSERT_FALSE(spool.Write("abcdef"));
  spool.Keep(twice, spool.Tail(twice).substr(1, 4));
  spool.Keep(twice, spool.Tail(twice).substr(1, 2));
  EXPECT_EQ(spool.Tail(twice), "cd");
  want += "cd";
  const size_t last = spool.size();
  ASSERT_FALSE(spool.Write("tail"));
  spool.Keep(last, spool.Tail(last));  // nothing cut
  want += "tail";
  ASSERT_EQ(*spool.ReadAll(), want);
  for (size_t at = 0; at <= want.size(); at++) {
    for (size_t n : {size_t{1}, size_t{3}, size_t{7}, want.size()}) {
      std::string buf(n, '?');
      base::Result<size_t> got = spool.ReadAt(at, buf.data(), n);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(buf.substr(0, *got), want.substr(at, n)) << at << "+" << n;
    }
  }
}

TEST(Spool, RefusesMoreThanTheMachineHas) {
  Spool spool;
  ASSERT_FALSE(spool.Write("x"));
  base::Result<char*> room = spool.Room(SIZE_MAX / 4);
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error().Text(), "Cannot allocate memory");
  EXPECT_TRUE(spool.Write("y")) << "a failure sticks";
  EXPECT_EQ(*spool.ReadAll(), "x");
}

// Only what is asked for must fit: with a megabyte left, a small body is
// written, while room for more than that is refused.
TEST(Spool, RefusesOnlyWhatCannotFit) {
  const size_t kMiB = size_t{1} << 20;
  FakeAvailableMemory fake(kMiB);
  Spool spool;
  std::string want;
  for (int i = 0; i < 100; i++) {
    const std::string piece = Pattern(70, i);
    ASSERT_FALSE(spool.Write(piece)) << i;
    want += piece;
  }
  EXPECT_TRUE(spool.Room(kMiB / 2).ok());
  base::Result<char*> room = spool.Room(2 * kMiB);
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error().Text(), "Cannot allocate memory");
  EXPECT_EQ(*spool.ReadAll(), want);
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
}  // namespace valmor::sys

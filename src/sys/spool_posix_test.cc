#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/spool.h"

namespace valmor::sys {
namespace {

// How many of the pages wholly inside [at, at + n) are resident.
size_t ResidentPages(const char* at, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + n) / page * page;
  if (end <= begin) return 0;
  std::vector<unsigned char> in((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return resident;
}

// A big file read to the body's end and cut down to a small payload: the
// bytes dropped before and after it no longer take memory, and the body
// reads back as before.
TEST(Spool, DroppedBytesGoBackToTheSystem) {
  constexpr size_t kMiB = size_t{1} << 20;
  Spool spool;
  ASSERT_FALSE(spool.Write("head\n"));
  const size_t start = spool.size();
  const std::string file = std::string(16 * kMiB, 'c') + "<payload/>" + std::string(8 * kMiB, 't');
  ASSERT_FALSE(spool.Write(file));
  const std::string_view tail = spool.Tail(start);
  const char* const at = tail.data();
  ASSERT_GT(ResidentPages(at, file.size()), 0u);
  spool.Keep(start, tail.substr(16 * kMiB, 10));
  EXPECT_EQ(ResidentPages(at, 16 * kMiB), 0u) << "before the payload";
  EXPECT_EQ(ResidentPages(at + 16 * kMiB + 10, 8 * kMiB - 10), 0u) << "after it";
  ASSERT_FALSE(spool.Write("\nend"));
  EXPECT_EQ(*spool.ReadAll(), "head\n<payload/>\nend");
}

}  // namespace
}  // namespace valmor::sys

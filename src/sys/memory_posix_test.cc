/*
 * Checks AvailableFrom on literal texts, so the expected figures do not depend on the host, then
 * the nesting of FakeAvailableMemory, whose scopes put back the value they found.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

#include "sys/memory.h"
#include "sys/memory_platform.h"

namespace valmor::sys {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The machine's figure and the cgroup's, whichever is smaller; the page
// cache that the cgroup's usage counts is room where it is inactive.
TEST(AvailableMemory, FromTheSystemsTexts) {
  const std::string meminfo =
      "MemTotal:       24000000 kB\nMemFree:          100000 kB\nMemAvailable:    2048000 kB\n";
  // Of these lines only inactive_file, 500 MiB, is taken off the usage.
  const std::string stat =
      "anon 10485760\nfile 734003200\nkernel 1048576\nactive_file 209715200\n"
      "inactive_file 524288000\nslab 0\n";
  // In "cache is room" the usage of 1000 MiB less 500 MiB of inactive cache leaves 524 of 1024
  // MiB, below the machine's 2000 MiB, so the cgroup decides. "A small limit" is 64 - (60 - 30) =
  // 34 MiB.
  const struct {
    const char* name;
    memory_internal::LinuxTexts texts;
    size_t want;
  } cases[] = {
      {"nothing readable", {}, kNone},
      {"machine only", {meminfo, "", "", ""}, 2048000 * size_t{1024}},
      {"no limit", {meminfo, "max\n", "1000\n", stat}, 2048000 * size_t{1024}},
      {"under the limit", {meminfo, "1073741824\n", "104857600\n", ""}, 1024 * kMiB - 100 * kMiB},
      // A container after a build: near its limit by the cache alone.
      {"cache is room", {meminfo, "1073741824\n", "1048576000\n", stat}, 1024 * kMiB - 500 * kMiB},
      {"a small limit", {"", "67108864\n", "62914560\n", "inactive_file 31457280\n"}, 34 * kMiB},
      {"over the limit", {meminfo, "1048576\n", "2097152\n", ""}, 0},
      {"cache beyond usage", {"", "1048576\n", "1024\n", "inactive_file 9999999\n"}, kMiB},
      {"a key inside a line is not one", {"XMemAvailable: 5 kB\n", "", "", ""}, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_internal::AvailableFrom(c.texts), c.want) << c.name;
  }
}

TEST(AvailableMemory, StandInForTests) {
  const size_t real = AvailableMemory();
  {
    FakeAvailableMemory fake(5 * kMiB);
    EXPECT_EQ(AvailableMemory(), 5 * kMiB);
    {
      // The inner object keeps 5 MiB as its earlier value and restores that, not 0, when its scope
      // ends.
      FakeAvailableMemory none(0);
      EXPECT_EQ(AvailableMemory(), 1u) << "nothing left still answers, as the least";
    }
    EXPECT_EQ(AvailableMemory(), 5 * kMiB);
  }
  // Free memory can change between two calls, so equality with real would not hold reliably.
  EXPECT_GT(AvailableMemory(), 0u);
  (void)real;
}

}  // namespace
}  // namespace valmor::sys

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "sys/fs.h"
#include "sys/fs_testing.h"

namespace valmor::sys::fs {
namespace {

// Nothing here may block: a FIFO without a writer would hang the test.
TEST(ReadFile, RegularOnlyRefusesWhatCouldBlock) {
  TempDir dir;
  const std::string fifo = dir / "x.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  dir.Symlink(fifo, "link.xml");
  const std::string link = dir / "link.xml";
  const std::string file = dir.Write("ok.xml", "<a/>");
  // Listed as regular, and swapped for something else since: refused all
  // the same, without waiting for a writer.
  for (const FileTypes types : {FileTypes::kRegular, FileTypes::kRegularListed}) {
    for (const std::string& path : {fifo, link, std::string("/dev/null"), dir.path()}) {
      auto got = ReadFile(path, types);
      ASSERT_FALSE(got.ok()) << path;
      EXPECT_EQ(got.error().Text(), "open " + path + ": not a regular file");
      std::string out = "head";
      EXPECT_TRUE(AppendFile(path, out, types)) << path;
      EXPECT_EQ(out, "head");
    }
  }
  EXPECT_EQ(File::Open(fifo, FileTypes::kRegular).error().Text(),
            "open " + fifo + ": not a regular file");
  EXPECT_EQ(*ReadFile(file, FileTypes::kRegular), "<a/>");
  EXPECT_EQ(*ReadFile(file, FileTypes::kRegularListed), "<a/>");
  // Named on purpose, a device is read like any file.
  auto dev = ReadFile("/dev/null");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev, "");
}

// A twin reads the file it was made from, not whatever its path names
// later: the second half of a split scan must read the bytes the first
// half reads.
TEST(File, TwinFollowsTheFileNotThePath) {
  TempDir dir;
  const std::string path = dir.Write("a", "the first file");
  auto file = File::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  auto twin = file->Twin();
  ASSERT_TRUE(twin.ok()) << twin.error().Text();
  ASSERT_EQ(rename(dir.Write("b", "another").c_str(), path.c_str()), 0);
  std::string got(5, '?');
  ASSERT_EQ(*twin->ReadAt(4, got.data(), got.size()), 5u);
  EXPECT_EQ(got, "first");
}

}  // namespace
}  // namespace valmor::sys::fs

#include "sys/save_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "sys/fs.h"
#include "sys/fs_testing.h"
#include "sys/spool_testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace valmor::sys {
namespace {

unsigned long CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// The names in dir, so that a test sees whatever a write left behind.
std::vector<std::string> Names(const fs::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fs::Native(dir.path()))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A body of bytes and a stretch of a file, saved, then read back: the same
// bytes, over a file that was there before, and nothing else beside it.
TEST(SaveSpool, WritesTheBodyInPlaceOfTheFile) {
  fs::TempDir dir;
  const std::string big(3 * kDigestBlock + 5, 'x');
  const std::string big_path = dir.Write("big.xml", big);
  Spool body;
  ASSERT_FALSE(body.Write("<head>"));
  ASSERT_FALSE(body.AppendRange(RangeOf(big_path, big, 7, big.size())));
  ASSERT_FALSE(body.Write("</head>"));
  const std::string out = dir.Write("body.out", "an older body");

  ASSERT_FALSE(SaveSpool(out, body));
  base::Result<std::string> saved = fs::ReadFile(out);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(*saved == "<head>" + big.substr(7) + "</head>");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"big.xml", "body.out"}));
}

// Whatever fails, the file named stays as it was and no part of the body is
// left beside it.
TEST(SaveSpool, AFailureLeavesNothing) {
  fs::TempDir dir;
  const std::string big(2 * kDigestBlock, 'y');
  const std::string big_path = dir.Write("big.xml", big);
  Spool body;
  ASSERT_FALSE(body.Write("head"));
  ASSERT_FALSE(body.AppendRange(RangeOf(big_path, big, 0, big.size())));
  const std::string out = dir.Write("body.out", "kept");

  // The file of the body changed since it was scanned: its last block
  // differs.
  dir.Write("big.xml", big.substr(0, big.size() - 1) + "z");
  base::Error changed = SaveSpool(out, body);
  ASSERT_TRUE(changed);
  EXPECT_NE(base::As<FileChangedError>(changed), nullptr) << changed.Text();
  EXPECT_TRUE(*fs::ReadFile(out) == "kept");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"big.xml", "body.out"}));

  // No folder to write in.
  const std::string nowhere = dir / "missing/body.out";
  base::Error missing = SaveSpool(nowhere, Spool::Over("x"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "create " + nowhere + ": No such file or directory");

  // A temporary file of a process that died mid-write, whose id this one
  // has: stepped over, left as it is.
  const std::string stale = dir.Write("body.out.tmp-" + std::to_string(CurrentProcessId()), "stale");
  ASSERT_FALSE(SaveSpool(out, Spool::Over("fresh")));
  EXPECT_TRUE(*fs::ReadFile(out) == "fresh");
  EXPECT_TRUE(*fs::ReadFile(stale) == "stale");
  std::filesystem::remove(fs::Native(stale));
  dir.Write("body.out", "kept");

  // Dropped before it was committed.
  {
    base::Result<NewFile> file = NewFile::Beside(out);
    ASSERT_TRUE(file.ok());
    ASSERT_FALSE(file->Write("half"));
  }
  EXPECT_TRUE(*fs::ReadFile(out) == "kept");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"big.xml", "body.out"}));
}

}  // namespace
}  // namespace valmor::sys

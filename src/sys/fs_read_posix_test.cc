#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// A FIFO whose writer sends a part and a bit and then holds on until
// consume has been called, so that consume surely sees a part while the
// reader still waits for more: what consume returns, or throws, ends the
// reading every time, and nothing is thrown on the reader's thread.
TEST(File, ReadStreamedStopsAtConsumesErrorOrThrow) {
  constexpr size_t kPart = size_t{4} << 20;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns an error");
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> called{false};
    std::thread writer([&] {
      const int fd = open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string part(kPart + 100, 'x');
      for (size_t at = 0; at < part.size();) {
        const ssize_t n = write(fd, part.data() + at, part.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      for (int i = 0; i < 1000 && !called; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(fd);
    });
    base::Result<File> file = File::Open(fifo);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    std::string dst(4 * kPart, '?');
    auto consume = [&](std::string_view bytes) -> base::Error {
      EXPECT_GE(bytes.size(), kPart);
      called = true;
      if (throws) throw std::bad_alloc();
      return base::NewError("плохо");
    };
    if (throws) {
      EXPECT_THROW((void)file->ReadStreamed(dst.data(), dst.size(), consume), std::bad_alloc);
    } else {
      base::Result<size_t> got = file->ReadStreamed(dst.data(), dst.size(), consume);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "плохо");
    }
    EXPECT_TRUE(called.load());
    writer.join();
  }
}

}  // namespace
}  // namespace valmor::sys::fs

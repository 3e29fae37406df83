#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "report/internal.h"
#include "report/report.h"
#include "sys/fs.h"
#include "sys/fs_testing.h"

namespace valmor::report {
namespace {

using sys::fs::TempDir;

// A FIFO met by a walk must be refused without blocking: the test would hang
// here otherwise. Named on purpose, a FIFO is read like a file.
TEST(Collect, WalkedFilesThatCouldBlockAreRefused) {
  TempDir dir;
  const std::string junit = "<testsuite><testcase/></testsuite>";
  dir.Write("j/a.xml", junit);
  const std::string fifo = dir / "j/x.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  dir.Write("l/a.xml", junit);
  dir.Symlink(fifo, "l/x.xml");
  dir.Write("al/a-result.json", "{}");
  ASSERT_EQ(mkfifo((dir / "al/b-result.json").c_str(), 0600), 0);
  dir.Mkdir("dev");
  dir.Symlink("/dev/zero", "dev/zero.xml");
  const struct {
    Format asked;
    std::string path;
    std::string file;  // the one named in the error
  } cases[] = {
      {"junit", dir / "j", fifo},
      {"junit", dir / "l", dir / "l/x.xml"},
      {"auto", dir / "al", dir / "al/b-result.json"},
      {"junit", dir / "dev", dir / "dev/zero.xml"},
  };
  for (const auto& c : cases) {
    base::Result<Body> body = Collect(c.asked, {c.path});
    ASSERT_FALSE(body.ok()) << c.path;
    EXPECT_EQ(body.error().Text(), "open " + c.file + ": not a regular file");
  }

  // The writer waits, bounded, for the reader that Collect should be.
  std::thread writer([&] {
    for (int i = 0; i < 500; i++) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENXIO) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fd >= 0) {
        EXPECT_EQ(write(fd, junit.data(), junit.size()), static_cast<ssize_t>(junit.size()));
        close(fd);
      }
      return;
    }
  });
  base::Result<Body> named = Collect("junit", {fifo});
  writer.join();
  ASSERT_TRUE(named.ok()) << named.error().Text();
  EXPECT_EQ(named->Results, 1);
  EXPECT_EQ(named->Files.Strings(), std::vector<std::string>{fifo});
}

// A big file broken near its start fails as soon as the scan of the first
// part meets the fault, not once it is all read: its writer here holds the
// rest back until the scan has failed, for ten seconds at most.
TEST(JUnitScan, BrokenNearItsStartFailsBeforeTheEnd) {
  TempDir dir;
  const std::string fifo = dir / "big.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> failed{false}, held_to_the_limit{false};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // Without blocking: once the scan has failed nobody reads the rest.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string head = "<testsuite><testcase>\x1b[31m" + std::string(size_t{5} << 20, 'x');
    for (size_t at = 0, tries = 0; at < head.size() && !failed && tries < 10000; tries++) {
      const ssize_t n = write(fd, head.data() + at, head.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
    int i = 0;
    for (; i < 1000 && !failed; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held_to_the_limit = i == 1000;
    close(fd);
  });
  base::Result<sys::fs::File> file = sys::fs::File::Open(fifo);
  ASSERT_TRUE(file.ok());
  std::string dst(size_t{64} << 20, '\0');
  internal::JUnitScan scan;
  base::Result<size_t> got =
      file->ReadStreamed(dst.data(), dst.size(), [&](std::string_view bytes) {
        base::Error err = scan.Feed(bytes, false);
        if (err) failed = true;
        return err;
      });
  writer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "битый XML: строка 1, позиция 22: недопустимый символ U+001B — это код цвета "
            "терминала: отключите цветной вывод тестового раннера");
  EXPECT_FALSE(held_to_the_limit.load());
}

}  // namespace
}  // namespace valmor::report

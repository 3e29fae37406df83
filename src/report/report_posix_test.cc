#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "report/report.h"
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

}  // namespace
}  // namespace valmor::report

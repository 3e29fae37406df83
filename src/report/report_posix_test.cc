#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "report/internal.h"
#include "report/report.h"
#include "sys/fs.h"
#include "sys/fs_testing.h"
#include "sys/task.h"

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

// Bytes this process has read so far, by read and pread alike.
uint64_t BytesRead() {
  const base::Result<std::string> io = sys::fs::ReadFile("/proc/self/io");
  if (!io.ok()) return 0;
  const size_t at = io->find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io->substr(at + 7));
}

// A big file broken near its start fails as soon as the scan of its first
// part meets the fault, not once it is all read; and the other half of a
// split scan stops reading too.
TEST(PackBigJUnit, BrokenNearItsStartFailsBeforeTheEnd) {
  TempDir dir;
  // Markup that the second half of a split scan would read on through.
  std::string doc = "<testsuite><testcase>\x1b[31m</testcase>";
  while (doc.size() < (size_t{64} << 20)) doc += "<testcase name=\"a\"/>";
  const std::string path = dir.Write("big.xml", doc);
  if (BytesRead() == 0) GTEST_SKIP() << "no /proc/self/io here";
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "threads" : "no threads");
    std::optional<sys::Task::NoThreads> no_threads;
    if (!threads) no_threads.emplace();
    base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
    ASSERT_TRUE(file.ok());
    const uint64_t before = BytesRead();
    base::Result<internal::Packed> packed = internal::packBigJUnit(*file);
    const uint64_t read = BytesRead() - before;
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().Text(),
              path + ": битый XML: строка 1, позиция 22: недопустимый символ U+001B — это код "
                     "цвета терминала: отключите цветной вывод тестового раннера");
    // Of 64 MB: the first part, and what the other half read before it
    // was told to stop (its 32 MB when it is not).
    EXPECT_LT(read, uint64_t{24} << 20);
  }
}

// Writes head, then fill until total bytes are written or the reader goes,
// into the FIFO at path; waits a bounded time for the reader.
std::thread WriteFIFO(const std::string& path, std::string head, char fill, size_t total) {
  return std::thread([=] {
    // A write after the reader went raises SIGPIPE on this thread: held
    // back here, and taken back below.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
      fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);  // the writes wait for the reader
    std::string part = head;
    for (size_t sent = 0; sent < total;) {
      if (part.empty()) part.assign(std::min<size_t>(total - sent, 64 << 10), fill);
      const ssize_t n = write(fd, part.data(), std::min(part.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      part.erase(0, static_cast<size_t>(n));
    }
    close(fd);
    const timespec none{};
    sigtimedwait(&pipe_signal, nullptr, &none);
  });
}

// A named file that tells no size (a FIFO, /dev/zero through a *.xml link)
// is read whole, but scanned as it arrives: a fault near its start ends the
// read there, in the usual words, not once the stream has ended or all the
// memory there is has been taken.
TEST(PackJUnit, StreamBrokenNearItsStartStopsTheRead) {
  TempDir dir;
  const std::string fifo = dir / "zero.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  if (BytesRead() == 0) GTEST_SKIP() << "no /proc/self/io here";
  constexpr size_t kTotal = size_t{64} << 20;
  const struct {
    std::string head;
    char fill;
    std::string error;
  } cases[] = {
      {"", '\0', "строка 1, позиция 1: недопустимый символ U+0000"},
      {"<testsuite><testcase>\x1b[31m", 'x',
       "строка 1, позиция 22: недопустимый символ U+001B — это код цвета терминала: отключите "
       "цветной вывод тестового раннера"},
      {"<testsuite>\n<testcase>", '\xFF',
       "строка 2, позиция 11: неверная последовательность UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    internal::Scratch scratch;
    const uint64_t before = BytesRead();
    std::thread writer = WriteFIFO(fifo, c.head, c.fill, kTotal);
    base::Result<internal::Packed> packed =
        internal::packJUnit(fifo, sys::fs::FileTypes::kAny, scratch);
    const uint64_t read = BytesRead() - before;
    writer.join();
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().Text(), fifo + ": битый XML: " + c.error);
    EXPECT_LT(read, uint64_t{4} << 20);
  }
}

// The same for an Allure result: what is no JSON object is told as soon as
// its first byte that is not white space arrives.
TEST(PackAllure, StreamThatIsNoObjectStopsTheRead) {
  TempDir dir;
  const std::string fifo = dir / "zero-result.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  if (BytesRead() == 0) GTEST_SKIP() << "no /proc/self/io here";
  for (const auto& [head, fill] : {std::pair<std::string, char>{"", '\0'}, {" \n\t", '['}}) {
    const uint64_t before = BytesRead();
    std::thread writer = WriteFIFO(fifo, head, fill, size_t{64} << 20);
    base::Result<Body> body = Collect("allure", {fifo});
    const uint64_t read = BytesRead() - before;
    writer.join();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().Text(), fifo + ": не JSON-объект результата Allure");
    EXPECT_LT(read, uint64_t{4} << 20);
  }
}

// Through a FIFO, a document whose text and names run across the parts in
// which it arrives gives what the same bytes give in memory.
TEST(PackJUnit, StreamGivesWhatTheFileInMemoryGives) {
  TempDir dir;
  const std::string fifo = dir / "r.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string name(300 << 10, 'n');
  std::string doc = "<?xml version=\"1.0\"?>\n<testsuites>\n <testsuite>";
  for (int i = 0; i < 12; i++) {
    const std::string element = name + std::to_string(i);
    doc += "<testcase><" + element + ">" + std::string(100 << 10, 't') + "</" + element +
           "></testcase>\n";
  }
  doc += "</testsuite>\n</testsuites>\n";
  const base::Result<internal::JUnitPayload> want = internal::junitInner(doc);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  internal::Scratch scratch;
  std::thread writer = WriteFIFO(fifo, doc, ' ', doc.size());
  base::Result<internal::Packed> packed =
      internal::packJUnit(fifo, sys::fs::FileTypes::kAny, scratch);
  writer.join();
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  EXPECT_EQ(packed->results, 12);
  EXPECT_FALSE(packed->range);
  EXPECT_TRUE(packed->payload == want->payload);
}

}  // namespace
}  // namespace valmor::report

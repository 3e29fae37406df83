#include "report/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs_testing.h"

namespace valmor::report {
namespace {

using base::fs::TempDir;

TEST(Format, ContentType) {
  EXPECT_EQ(Format("allure").ContentType(), "application/x-ndjson");
  for (const char* name : {"junit", "Allure", "", "allure "}) {
    EXPECT_EQ(Format(name).ContentType(), "application/xml; charset=utf-8") << name;
  }
}

TEST(Collect, ChoosesTheFormat) {
  TempDir dir;
  const std::string junit = "<testsuite><testcase/></testsuite>";
  dir.Write("xml/a.xml", junit);
  dir.Write("both/a.xml", junit);
  dir.Write("both/deep/r-result.json", "{}");
  dir.Write("notes.txt", junit);
  dir.Write("x-result.json", "{}");
  dir.Write("report.xml", junit);
  const struct {
    Format asked;
    std::vector<std::string> paths;
    Format want;
  } cases[] = {
      {"auto", {"xml"}, "junit"},
      {"", {"xml"}, "junit"},
      {"auto", {"both"}, "allure"},
      {"auto", {"report.xml"}, "junit"},
      {"auto", {"x-result.json"}, "allure"},
      // The probe judges named files by their names; the packer takes them.
      {"", {"notes.txt"}, "junit"},
      {"junit", {"notes.txt"}, "junit"},
      {"junit", {"both"}, "junit"},
      {"allure", {"both"}, "allure"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& p : c.paths) paths.push_back(dir / p);
    base::Result<Body> body = Collect(c.asked, paths);
    ASSERT_TRUE(body.ok()) << c.asked.str() << " " << c.paths[0] << ": " << body.error().Text();
    EXPECT_EQ(body->Format, c.want) << c.asked.str() << " " << c.paths[0];
    EXPECT_FALSE(body->Files.empty());
  }
}

TEST(Collect, Failures) {
  TempDir dir;
  dir.Write("a/r.xml", "<testsuite><testcase/></testsuite>");
  dir.Mkdir("empty");
  dir.Write("report.xml", "<testsuite><testcase/></testsuite>");
  dir.Write("x-result.json", "{}");
  const std::string a = dir / "a", b = dir / "b";
  const struct {
    Format asked;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"junit", {}, "не указан путь к отчёту"},
      {"bogus", {}, "не указан путь к отчёту"},
      {"junit", {a, b}, "путь " + b + ": stat " + b + ": No such file or directory"},
      {"xml", {b}, "путь " + b + ": stat " + b + ": No such file or directory"},
      {"JUnit", {a}, "неизвестный формат \"JUnit\": допустимы junit, allure, auto"},
      {"AUTO", {a}, "неизвестный формат \"AUTO\": допустимы junit, allure, auto"},
      {" junit", {a}, "неизвестный формат \" junit\": допустимы junit, allure, auto"},
      {"auto", {dir / "empty"}, "подходящих файлов отчёта не найдено: ищу *.xml"},
      // Once the probe chose Allure, the packer takes every named file.
      {"auto",
       {dir / "report.xml", dir / "x-result.json"},
       (dir / "report.xml") + ": не JSON-объект результата Allure"},
  };
  for (const auto& c : cases) {
    base::Result<Body> body = Collect(c.asked, c.paths);
    ASSERT_FALSE(body.ok()) << c.error;
    EXPECT_EQ(body.error().Text(), c.error);
  }
  EXPECT_TRUE(base::Is(Collect("", {dir / "empty"}).error(), ErrNoFiles()));

  // A walk failure of the probe comes back as the search reports it.
  dir.Write("x/y/.keep", "");
  dir.Mkdir("x/d/sub");
  dir.Symlink(dir / "x/y", "link");
  const std::string climbing = dir / "link/../d";
  EXPECT_EQ(Collect("auto", {climbing}).error().Text(),
            "обход " + climbing + ": open " + (dir / "d/sub") + ": No such file or directory");
}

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

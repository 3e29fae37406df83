/*
 * Runs Collect on small trees in a temporary directory and checks the format it picks and the
 * exact text of its errors. Both tests are tables: each row gives the format asked for, the paths
 * and the expected outcome. The files are written once and shared by the rows, so a file added for
 * one row can change what another finds.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sys/fs_testing.h"

namespace valmor::report {
namespace {

using sys::fs::TempDir;

TEST(Format, ContentType) {
  EXPECT_EQ(Format("allure").ContentType(), "application/x-ndjson");
  // Only the exact name counts: a capital letter or a trailing space already gives the XML type.
  for (const char* name : {"junit", "Allure", "", "allure "}) {
    EXPECT_EQ(Format(name).ContentType(), "application/xml; charset=utf-8") << name;
  }
}

TEST(Collect, ChoosesTheFormat) {
  TempDir dir;
  const std::string junit = "<testsuite><testcase/></testsuite>";
  dir.Write("xml/a.xml", junit);
  dir.Write("both/a.xml", junit);
  // Lies a directory deeper than the XML file, so the probe has to descend to choose Allure for
  // "both".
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
    // The rows hold names relative to the temporary directory; Collect gets them joined to it.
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
  // Nothing is ever created at b, so each row that names it fails in Stat.
  const std::string a = dir / "a", b = dir / "b";
  // The first rows also fix the order of the checks: "bogus" with no paths complains about the
  // paths, and "xml" with a missing path complains about that path, not about the format.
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
  // The text alone would not show that the error still wraps ErrNoFiles, which callers test for.
  EXPECT_TRUE(base::Is(Collect("", {dir / "empty"}).error(), ErrNoFiles()));

#ifndef _WIN32  // Windows takes ".." before links: the climb below finds nothing
  // A walk failure of the probe comes back as the search reports it.
  dir.Write("x/y/.keep", "");
  dir.Mkdir("x/d/sub");
  dir.Symlink(dir / "x/y", "link");
  // The system follows link to x/y before it takes "..", so this opens x/d and lists sub. Joining
  // the entry's name to the root drops "link/.." as text, which gives d/sub, a path that does not
  // exist, and the walk fails there.
  const std::string climbing = dir / "link/../d";
  EXPECT_EQ(Collect("auto", {climbing}).error().Text(),
            "обход " + climbing + ": open " + (dir / "d/sub") + ": No such file or directory");
#endif
}

}  // namespace
}  // namespace valmor::report

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report/internal.h"
#include "sys/fs_testing.h"
#include "sys/path.h"

namespace valmor::report::internal {
namespace {

using sys::fs::TempDir;

TEST(Names, Predicates) {
  const struct {
    std::string_view name;
    bool xml, allure;
  } cases[] = {
      {"report.xml", true, false},
      {"TEST.XML", true, false},
      {"a.Xml", true, false},
      {".xml", true, false},
      {"report.xml.gz", false, false},
      {"xml", false, false},
      {"report", false, false},
      {"dir.xml/report", false, false},
      {"dir.xml\\report", false, false},
      {"x-result.json", false, true},
      {"-result.json", false, true},
      {"x-result.JSON", false, false},
      {"x-result.json.bak", false, false},
      {"result.json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isXML(c.name), c.xml) << c.name;
    EXPECT_EQ(isAllureResult(c.name), c.allure) << c.name;
  }
}

// Paths under the temporary root are shown as "R/...".
std::vector<std::string> Shown(const TempDir& dir, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    out.push_back(sys::fs::ShownUnder(dir.path(), p));
  }
  return out;
}

TEST(FindFiles, SearchesSortsAndTakesEachStringOnce) {
  TempDir dir;
  dir.Write("r/b.xml", "");
  dir.Write("r/A.xml", "");
  dir.Write("r/notes.txt", "");
  dir.Write("r/.hidden.xml", "");
  dir.Write("r/nested.xml/deep/c.XML", "");
  dir.Write("r/x-result.json", "");
  dir.Write("other/z.xml", "");
  dir.Symlink(dir / "other", "r/link.xml");
  dir.Symlink(dir / "other", "dirlink.xml");
  dir.Write("cache/x/test.xml", "");
  dir.Symlink(dir / "other", "cache/link.xml");
  dir.Symlink("cache", "testlogs");  // relative, as Bazel makes them

  const struct {
    std::vector<std::string> args;
    NamePredicate accept;
    NamedFiles named;
    std::vector<std::string> want;
  } cases[] = {
      {{"r"},
       isXML,
       NamedFiles::kTake,
       {"R/r/.hidden.xml", "R/r/A.xml", "R/r/b.xml", "R/r/link.xml", "R/r/nested.xml/deep/c.XML"}},
      // Named files are taken whatever their name, unless judged.
      {{"r/notes.txt", "other"}, isXML, NamedFiles::kTake, {"R/other/z.xml", "R/r/notes.txt"}},
      {{"r/notes.txt", "r/x-result.json"},
       isAllureResult,
       NamedFiles::kJudge,
       {"R/r/x-result.json"}},
      // The same directory twice, or a directory and its subdirectory: the
      // walk forms the same strings, which are taken once.
      {{"r/nested.xml", "r", "r/nested.xml/"},
       isXML,
       NamedFiles::kTake,
       {"R/r/.hidden.xml", "R/r/A.xml", "R/r/b.xml", "R/r/link.xml", "R/r/nested.xml/deep/c.XML"}},
      // Another written form of the same file is another string.
      {{"other", "./other/z.xml"}, isXML, NamedFiles::kTake, {"./other/z.xml", "R/other/z.xml"}},
      // A link to a directory named as an argument (as bazel-testlogs) is
      // walked, the paths formed from the link's name; its own name does
      // not matter. Links met inside a walk stay unfollowed (r/link.xml
      // above).
      {{"dirlink.xml"}, isXML, NamedFiles::kTake, {"R/dirlink.xml/z.xml"}},
      {{"dirlink.xml"}, isAllureResult, NamedFiles::kTake, {}},
      {{"dirlink.xml/"}, isXML, NamedFiles::kTake, {"R/dirlink.xml/z.xml"}},
      {{"testlogs", "r/notes.txt"},
       isXML,
       NamedFiles::kTake,
       {"R/r/notes.txt", "R/testlogs/link.xml", "R/testlogs/x/test.xml"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a.rfind("./", 0) == 0 ? dir.path() + "/." + a.substr(1) : dir / a);
    }
    auto got = findFiles(args, c.accept, c.named);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      if (w.rfind("./", 0) == 0) w = "R/." + w.substr(1);
    }
    EXPECT_EQ(Shown(dir, *got), want) << c.args[0];
  }
}

// The one search behind Collect: both formats' files with what their names
// and the walk told, so that neither a second walk nor a stat is needed.
TEST(FindReports, FlagsTellNameKindHowFoundAndListedType) {
  TempDir dir;
  dir.Write("r/a.xml", "");
  dir.Write("r/b-result.json", "");
  dir.Write("r/c.json", "");
  dir.Write("r/d-result.json.xml", "");
  dir.Write("named.txt", "");
  dir.Write("other-result.json", "");
#ifndef _WIN32  // Wine lists a link made on the Linux side as a plain file
  dir.Symlink(dir / "r/a.xml", "r/link.xml");
#endif
  auto found =
      findReports({dir / "r", dir / "named.txt", dir / "other-result.json", dir / "r/a.xml"});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  std::vector<std::string> got;
  for (size_t i = 0; i < found->size(); i++) {
    std::string shown((*found)[i].substr(dir.path().size()));
    // Joined by the platform's rules: shown with slashes on Windows too.
    if (sys::path::kNative == sys::path::Style::kWindows) {
      std::replace(shown.begin(), shown.end(), '\\', '/');
    }
    got.push_back(shown + " " + std::to_string(found->flags(i)));
  }
  std::vector<std::string> want = {
      "/named.txt 4",            // kNamed
      "/other-result.json 6",    // kAllureName | kNamed
      "/r/a.xml 13",             // walked and named: kNamed wins
      "/r/b-result.json 10",     // kAllureName | kListedRegular
      "/r/d-result.json.xml 9",  // kXMLName | kListedRegular
  };
#ifndef _WIN32
  want.push_back("/r/link.xml 1");  // a link: not listed as regular
  EXPECT_EQ(readableTypes(found->flags(5)), sys::fs::FileTypes::kRegular);
#endif
  EXPECT_EQ(got, want);
  EXPECT_EQ(readableTypes(found->flags(2)), sys::fs::FileTypes::kAny);
  EXPECT_EQ(readableTypes(found->flags(3)), sys::fs::FileTypes::kRegularListed);
}

TEST(FindFiles, Failures) {
  TempDir dir;
  dir.Write("ok/a.xml", "");
  auto missing = findFiles({dir / "ok", dir / "nope"}, isXML);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + (dir / "nope") + ": No such file or directory");

#ifndef _WIN32  // Windows takes ".." before links: the climb below finds nothing
  // A directory below the argument that can't be listed fails the whole
  // search, named inside the walk's own error. The walk joins paths
  // lexically, so an argument that climbs out of a link with ".." makes it
  // look for subdirectories that are not there; that works for any user.
  dir.Write("x/y/.keep", "");
  dir.Write("x/d/sub/a.xml", "");
  dir.Symlink(dir / "x/y", "link");
  const std::string climbing = dir / "link/../d";
  auto walk = findFiles({climbing}, isXML);
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().Text(),
            "обход " + climbing + ": open " + (dir / "d/sub") + ": No such file or directory");
#endif
}

TEST(FindFiles, PermissionDenied) {
  if (!sys::fs::PermissionsApply()) GTEST_SKIP() << "permissions do not deny this user";
  TempDir dir;
  dir.Write("locked/inner/a.xml", "");
  chmod((dir / "locked/inner").c_str(), 0);
  auto denied = findFiles({dir / "locked"}, isXML);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "обход " + (dir / "locked") + ": open " +
                                       (dir / "locked/inner") + ": Permission denied");
}

}  // namespace
}  // namespace valmor::report::internal

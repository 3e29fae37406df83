#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/internal.h"
#include "sys/fs_testing.h"
#include "sys/spool_testing.h"

namespace valmor::report::internal {
namespace {

using sys::fs::TempDir;

TEST(CollectAllure, OneCompactLinePerResult) {
  TempDir dir;
  dir.Write("r/B-result.json",
            "\n\n{\n  \"name\": \"b \\u00e9 é\",\n  \"steps\": [ 1 , 2.50, {} ],\n"
            "  \"name\": \"again\"\n}\n\n");
  dir.Write("r/a-result.json", "{}");
  dir.Write("r/sub/c-result.json", "\xC2\xA0 {\"s\" : \"a b\\n\"}\t\xE2\x80\xA8");
  dir.Write("r/x-container.json", "{\"not\": \"taken\"}");
  dir.Write("r/attachment.txt", "not json at all");

  base::Result<Body> body = collectAllure({dir / "r"});
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(body->Format, "allure");
  EXPECT_EQ(body->Results, 3);
  EXPECT_EQ(body->Files.Strings(),
            (std::vector<std::string>{dir / "r/B-result.json", dir / "r/a-result.json",
                                      dir / "r/sub/c-result.json"}));
  EXPECT_EQ(*sys::ReadAll(body->Bytes),
            "{\"name\":\"b \\u00e9 é\",\"steps\":[1,2.50,{}],\"name\":\"again\"}\n"
            "{}\n"
            "{\"s\":\"a b\\n\"}\n");
}

TEST(CollectAllure, NamedFileIsPackedWhateverItsName) {
  TempDir dir;
  base::Result<Body> body = collectAllure({dir.Write("result.txt", "{ \"a\" : 1 }")});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*sys::ReadAll(body->Bytes), "{\"a\":1}\n");
}

TEST(CollectAllure, Failures) {
  TempDir dir;
  const struct {
    std::string_view content;
  } not_objects[] = {
      {"[1, 2]"},
      {"\"text\""},
      {"42"},
      {""},
      {" \n "},
      {"{} {}"},
      {"{}\n{}\n"},
      {"\xEF\xBB\xBF{}"},
      {"{\"a\": "},
      {"{\"a\": 1,}"},
      {"{\"a\": \"\x01\"}"},
  };
  int n = 0;
  for (const auto& c : not_objects) {
    const std::string file = dir.Write("case" + std::to_string(n++) + "/x-result.json", c.content);
    base::Result<Body> body = collectAllure({file});
    ASSERT_FALSE(body.ok()) << c.content;
    EXPECT_EQ(body.error().Text(), file + ": не JSON-объект результата Allure") << c.content;
  }

  dir.Write("none/report.xml", "<testsuite/>");
  base::Result<Body> none = collectAllure({dir / "none"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "подходящих файлов отчёта не найдено: ищу *-result.json");
  EXPECT_TRUE(base::Is(none.error(), ErrNoFiles()));

  // The first failing file ends the operation.
  dir.Write("order/a-result.json", "{}");
  dir.Write("order/b-result.json", "[]");
  dir.Symlink(dir / "nowhere", "order/c-result.json");
  base::Result<Body> order = collectAllure({dir / "order"});
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().Text(),
            (dir / "order/b-result.json") + ": не JSON-объект результата Allure");
#ifndef _WIN32  // Wine lists no dangling link, so nothing is found to be gone
  dir.Write("order/b-result.json", "{}");
  order = collectAllure({dir / "order"});
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().Text(),
            "open " + (dir / "order/c-result.json") + ": No such file or directory");
#endif
}

}  // namespace
}  // namespace valmor::report::internal

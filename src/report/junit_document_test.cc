#include "report/junit_document.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs_testing.h"

namespace valmor::report::internal {
namespace {

using base::fs::TempDir;

constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTail = "</testsuites>\n";

struct Suite {
  std::string xml;
  int64_t tests = 0;
};

// A <testsuite> of at least n bytes.
Suite MakeSuite(size_t n) {
  Suite s{"<testsuite>"};
  for (; s.xml.size() < n; s.tests++) {
    s.xml += "<testcase name=\"" + std::to_string(s.tests) + "\"/>";
  }
  s.xml += "</testsuite>";
  return s;
}

// Files whose sizes are not what the document was sized for: they grew
// since, or told none. Big enough that the document's pages are faulted in
// on a second thread, which must be let go of before the document moves.
TEST(JUnitDocument, FilesLongerThanSized) {
  TempDir dir;
  // The payload is the whole file: the document has no room to spare.
  const Suite big = MakeSuite(size_t{9} << 20);
  // Placed by its head, with a prolog that lies over the payload before it.
  const Suite mid = MakeSuite(size_t{2} << 20);
  const std::string wrapped =
      "<?xml version=\"1.0\"?>\n<testsuites>\n" + mid.xml + "\n</testsuites>\n";
  const Suite small{"<testsuite name=\"s\"><testcase/></testsuite>", 1};
  const std::map<std::string, const Suite*> payloads = {
      {"big.xml", &big}, {"wrapped.xml", &mid}, {"small.xml", &small}};
  dir.Write("big.xml", big.xml);
  dir.Write("wrapped.xml", wrapped);
  dir.Write("small.xml", small.xml);
  const struct {
    std::vector<std::string> files;
    std::vector<size_t> sizes;  // as the document is told them
  } cases[] = {
      {{"big.xml", "small.xml"}, {big.xml.size(), small.xml.size()}},
      {{"big.xml", "small.xml"}, {big.xml.size(), 0}},
      {{"small.xml", "big.xml"}, {0, big.xml.size()}},
      {{"small.xml", "big.xml"}, {small.xml.size(), big.xml.size() - 100}},
      {{"big.xml", "wrapped.xml"}, {big.xml.size(), 0}},
      {{"small.xml", "wrapped.xml", "big.xml"}, {small.xml.size(), 0, big.xml.size()}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    JUnitDocument doc(c.sizes);
    std::string want(kHead);
    for (const std::string& name : c.files) {
      const Suite& payload = *payloads.at(name);
      base::Result<int64_t> tests = doc.Add(dir / name, base::fs::FileTypes::kRegular);
      ASSERT_TRUE(tests.ok()) << name << ": " << tests.error().Text();
      EXPECT_EQ(*tests, payload.tests) << name;
      want += payload.xml + "\n";
    }
    want += kTail;
    base::Result<std::string> got = doc.Finish();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == want);
  }
}

}  // namespace
}  // namespace valmor::report::internal

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "report/internal.h"
#include "sys/digest.h"
#include "sys/fs_testing.h"
#include "sys/memory.h"
#include "sys/spool_testing.h"
#include "sys/task.h"

namespace valmor::report::internal {
namespace {

using sys::fs::TempDir;

constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTail = "</testsuites>\n";

TEST(JUnitInner, Payloads) {
  const struct {
    std::string_view file;
    std::string_view payload;
    int64_t tests;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"s\">\n  <testcase "
       "name=\"a\"/>\n"
       "  <testcase name=\"b\"></testcase>\n</testsuite>\n",
       "<testsuite name=\"s\">\n  <testcase name=\"a\"/>\n  <testcase name=\"b\"></testcase>\n"
       "</testsuite>",
       2},
      {"<testsuites name=\"all\" xmlns:x=\"u\">\n  <testsuite><testcase/></testsuite>\n\n"
       "  <testsuite/>\n</testsuites>",
       "<testsuite><testcase/></testsuite>\n\n  <testsuite/>", 1},
      {"<testsuites> \n\t</testsuites>", "", 0},
      {"<testsuites/>", "", 0},
      {"<testsuite name=\"x\"/>", "<testsuite name=\"x\"/>", 0},
      // Counted at every depth, by exact local name.
      {"<testsuite><g><testcase/><g><testcase></testcase></g></g><TestCase/><test-case/>"
       "<p:testcase xmlns:p=\"u\"/></testsuite>",
       "<testsuite><g><testcase/><g><testcase></testcase></g></g><TestCase/><test-case/>"
       "<p:testcase xmlns:p=\"u\"/></testsuite>",
       3},
      {"<j:testsuite xmlns:j=\"u\"><j:testcase/></j:testsuite>",
       "<j:testsuite xmlns:j=\"u\"><j:testcase/></j:testsuite>", 1},
      // The last top-level element is the root; the count covers them all.
      {"<testsuite><testcase/></testsuite>\n<testsuite n=\"2\"><testcase/><testcase/></testsuite>",
       "<testsuite n=\"2\"><testcase/><testcase/></testsuite>", 3},
      // What stands around the root stays out; what is inside comes through.
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='us-ascii'?><!DOCTYPE testsuite [<!ENTITY x 'y'>]>"
       "<!-- before --><?pi x?>\r\n<testsuite>\r\n<testcase><![CDATA[<&>]]>&amp;<!--c--></testcase>"
       "\r\n</testsuite>\r\n<!-- after -->stray",
       "<testsuite>\r\n<testcase><![CDATA[<&>]]>&amp;<!--c--></testcase>\r\n</testsuite>", 1},
      // Unicode white space is trimmed too: no-break space, next line.
      {"<testsuites>\xC2\xA0<testsuite><testcase/></testsuite>\xC2\x85</testsuites>",
       "<testsuite><testcase/></testsuite>", 1},
  };
  for (const auto& c : cases) {
    base::Result<JUnitPayload> got = junitInner(c.file);
    ASSERT_TRUE(got.ok()) << c.file << " -> " << got.error().Text();
    EXPECT_EQ(got->payload, c.payload) << c.file;
    EXPECT_EQ(got->tests, c.tests) << c.file;
    // The payload is a stretch of the file itself.
    EXPECT_GE(got->payload.data(), c.file.data());
    EXPECT_LE(got->payload.data() + got->payload.size(), c.file.data() + c.file.size());
  }
}

TEST(JUnitInner, Failures) {
  const struct {
    std::string_view file;
    std::string_view error;
  } cases[] = {
      {"", "пустой файл"},
      {" \n\t ", "пустой файл"},
      {"<?xml version=\"1.0\"?>\n<!-- only a comment -->\n", "пустой файл"},
      {"just some text", "пустой файл"},
      {"<TestSuite><testcase/></TestSuite>",
       "корень <TestSuite> — не JUnit (ожидаю <testsuites> или <testsuite>)"},
      {"<html></html>", "корень <html> — не JUnit (ожидаю <testsuites> или <testsuite>)"},
      {"<testcase/>", "корень <testcase> — не JUnit (ожидаю <testsuites> или <testsuite>)"},
      {"<testsuite>\n<testcase>", "битый XML: строка 2, позиция 1: незакрытый элемент <testcase>"},
      {"<testsuite></testsuites>",
       "битый XML: строка 1, позиция 12: закрывающий тег </testsuites> не подходит к элементу "
       "<testsuite> из строки 1"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><testsuite/>",
       "битый XML: строка 1, позиция 31: объявление XML: кодировка \"windows-1251\" не "
       "поддерживается, нужен UTF-8"},
  };
  for (const auto& c : cases) {
    base::Result<JUnitPayload> got = junitInner(c.file);
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_EQ(got.error().Text(), c.error) << c.file;
  }
}

// The first half of a split scan: all of data given, the scan stops before
// the first token that would begin at or past limit.
base::Error FeedUntil(JUnitScan& scan, std::string_view data, size_t limit) {
  scan.StopAt(limit);
  base::Error err = scan.Feed(data, true);
  scan.StopAt(std::string_view::npos);
  return err;
}

// The whole scanned by one thread, or split at any "<" between a scan and a
// fragment then joined (or, where they can't be, the scan going on alone):
// the same payload, count and error, whatever the split.
TEST(JUnitScan, SplitAnywhereGivesWhatOneScanGives) {
  const std::string_view docs[] = {
      "<?xml version=\"1.0\"?>\n<testsuites n=\"a\">\n <testsuite><testcase/><testcase>"
      "<system-out>x &lt; y</system-out></testcase></testsuite>\n <testsuite/>\n</testsuites>\n",
      "<testsuite><testcase/><!-- <testcase/> --><![CDATA[ <a> </b> ]]><?pi <x>?>"
      "<p:testcase xmlns:p=\"u\"/></testsuite><!-- after -->\n",
      // Two top-level elements: the last one is the payload's.
      "<testsuite><testcase/></testsuite><testsuites><testsuite><testcase/></testsuite>"
      "</testsuites>",
      // Errors on either side of a split, and ones only the whole can tell.
      "<testsuites><testsuite><testcase></testsuite></testsuites>",
      "<testsuites><testsuite></testcase></testsuite></testsuites>",
      "<testsuites><testsuite><testcase/></testsuite>",
      "<testsuites><testsuite/></testsuites></extra>",
      "<testsuites><testsuite a=\"1\" a=\"2\"/></testsuites>",
      "<testsuites><testsuite/></testsuites><!DOCTYPE x>",
      "<testsuites><testsuite>&bad;</testsuite></testsuites>",
      "<a><b><c></c></b></a><x/>",
  };
  // The payload as the file's bytes between the scan's cut, trimmed.
  auto text = [](std::string_view doc, const base::Error& err, const JUnitScan& scan) -> std::string {
    if (err) return "error: " + err.Text();
    base::Result<JUnitCut> cut = scan.Cut();
    if (!cut.ok()) return "payload error: " + cut.error().Text();
    return std::string(base::TrimSpace(doc.substr(cut->begin, cut->end - cut->begin))) + " | " +
           std::to_string(cut->tests);
  };
  for (const std::string_view doc : docs) {
    JUnitScan whole;
    const base::Error whole_err = whole.Feed(doc, true);
    const std::string want = text(doc, whole_err, whole);
    for (size_t mid = 0; mid <= doc.size(); mid++) {
      for (size_t split = mid; split < doc.size(); split++) {
        if (doc[split] != '<') continue;
        JUnitScan scan;
        base::Error err = scan.Feed(doc.substr(0, mid), false);
        const JUnitScan rest = [&] {
          JUnitScan fragment = JUnitScan::Fragment(doc, split);
          (void)fragment.Feed(doc, true);
          return fragment;
        }();
        if (!err) err = FeedUntil(scan, doc, split);
        // Joined, the scan stands at the end, and its window is empty.
        const bool joined = !err && scan.offset() == split && scan.Join(rest);
        if (!err) err = joined ? scan.Feed({}, true) : scan.Feed(doc, true);
        ASSERT_EQ(text(doc, err, scan), want) << doc << "\nparts at " << mid << ", " << split;
      }
    }
  }
}

// A fragment of a document nested deeper than a split is worth gives up,
// going up or down, so that it never holds as much as the first scan; the
// first scan alone then gives what one scan gives.
TEST(JUnitScan, DeepFragmentGivesUp) {
  std::string doc = "<testsuite><testcase/>";
  constexpr size_t kDepth = 5000;
  for (size_t i = 0; i < kDepth; i++) doc += "<a>";
  const size_t deepest = doc.size();
  for (size_t i = 0; i < kDepth; i++) doc += "</a>";
  doc += "</testsuite>";
  JUnitScan whole;
  ASSERT_FALSE(whole.Feed(doc, true));
  const base::Result<JUnitPayload> want = whole.Payload();
  ASSERT_TRUE(want.ok());
  for (const size_t split : {size_t{22}, deepest}) {  // all the way down; all the way up
    SCOPED_TRACE(split);
    ASSERT_EQ(doc[split], '<');
    JUnitScan rest = JUnitScan::Fragment(doc, split);
    EXPECT_TRUE(rest.Feed(doc, true)) << "gave up";
    JUnitScan scan;
    ASSERT_FALSE(FeedUntil(scan, doc, split));
    EXPECT_FALSE(scan.Join(rest));
    ASSERT_FALSE(scan.Feed(doc, true));
    const base::Result<JUnitPayload> got = scan.Payload();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->payload, want->payload);
    EXPECT_EQ(got->tests, want->tests);
  }
}

TEST(CharsetUTF8, AcceptsUTF8AndASCIILabelsOnly) {
  for (std::string_view label : {"utf-8", "UTF-8", "UTF8", "US-ASCII", "Ascii"}) {
    EXPECT_FALSE(charsetUTF8(label)) << label;
  }
  for (std::string_view label : {"windows-1251", "latin1", "UTF-16"}) {
    base::Error err = charsetUTF8(label);
    ASSERT_TRUE(err) << label;
    EXPECT_EQ(err.Text(),
              "кодировка \"" + std::string(label) + "\" не поддерживается, нужен UTF-8");
  }
}

TEST(CollectJUnit, MergesFilesInPathOrder) {
  TempDir dir;
  dir.Write("r/b.xml", "<?xml version=\"1.0\"?>\n<testsuite name=\"b\"><testcase/></testsuite>\n");
  dir.Write("r/a.xml",
            "<testsuites>\n  <testsuite name=\"a1\"/>\r\n  <testsuite name=\"a2\">"
            "<testcase/><testcase/></testsuite>\n</testsuites>");
  dir.Write("r/sub/empty.xml", "<testsuites>\n</testsuites>");
  dir.Write("r/ignored.txt", "not read");
  // Bigger than one read chunk, yet under the size from which a file is
  // scanned through a window: read whole, in chunks.
  std::string big = "<?xml version=\"1.0\"?>\n<testsuite>";
  int64_t big_tests = 0;
  for (; big.size() < (5u << 20) / 2; big_tests++) {
    big += "<testcase><system-out>log line &lt;x&gt;</system-out></testcase>\n";
  }
  big += "</testsuite>\n";
  dir.Write("r/z.xml", big);
  // Big too, and its head points at the first of two top-level suites while
  // the payload is the second.
  const std::string second = "<testsuite n=\"2\">" + big.substr(33);
  dir.Write("r/y.xml", "<?xml version='1.0'?>\n<testsuite><testcase/></testsuite>\n" + second);

  base::Result<Body> body = collectJUnit({dir / "r"});
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(body->Format, "junit");
  EXPECT_EQ(body->Files.Strings(),
            (std::vector<std::string>{dir / "r/a.xml", dir / "r/b.xml", dir / "r/sub/empty.xml",
                                      dir / "r/y.xml", dir / "r/z.xml"}));
  const std::string want =
      std::string(kHead) +
      "<testsuite name=\"a1\"/>\r\n  <testsuite name=\"a2\"><testcase/><testcase/></testsuite>\n"
      "<testsuite name=\"b\"><testcase/></testsuite>\n"
      "\n" +
      second.substr(0, second.size() - 1) + "\n" + big.substr(22, big.size() - 23) + "\n" +
      std::string(kTail);
  EXPECT_TRUE(*sys::ReadAll(body->Bytes) == want) << sys::ReadAll(body->Bytes)->substr(0, 400);
  EXPECT_EQ(body->Results, 3 + 1 + 2 * big_tests);
}

// A small report is never refused for memory it does not need: with a
// megabyte left, as in a container near its limit, it is collected.
TEST(CollectJUnit, SmallReportWithLittleMemoryLeft) {
  TempDir dir;
  const std::string suite = "<testsuite name=\"s\"><testcase name=\"t\"/></testsuite>";
  dir.Write("r/a.xml", suite);
  sys::FakeAvailableMemory fake(size_t{1} << 20);
  base::Result<Body> body = collectJUnit({dir / "r"});
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*sys::ReadAll(body->Bytes), std::string(kHead) + suite + "\n" + std::string(kTail));
  EXPECT_EQ(body->Results, 1);
}

TEST(CollectJUnit, Failures) {
  TempDir dir;
  const std::string good = "<testsuite><testcase/></testsuite>";
  const std::string none = "<testsuite/>";
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // "R" stands for the temporary root
  } cases[] = {
      {{{"notes.txt", good}}, "подходящих файлов отчёта не найдено: ищу *.xml"},
      {{{"a.xml", good}, {"b.xml", "<testsuite>"}, {"c.xml", "<html/>"}},
       "R/b.xml: битый XML: строка 1, позиция 1: незакрытый элемент <testsuite>"},
      {{{"a.xml", good}, {"c.xml", "<html/>"}},
       "R/c.xml: корень <html> — не JUnit (ожидаю <testsuites> или <testsuite>)"},
      {{{"a.xml", ""}}, "R/a.xml: пустой файл"},
      // What users trip on: a report saved by PowerShell, and colour codes.
      {{{"a.xml", std::string("\xFF\xFE<\0t\0/\0>\0", 10)}},
       "R/a.xml: битый XML: строка 1, позиция 1: файл в кодировке UTF-16 (метка порядка "
       "байтов FF FE), нужен UTF-8"},
      {{{"a.xml", "<testsuite>\n<testcase><system-out>\x1b[32mok</system-out></testcase>"}},
       "R/a.xml: битый XML: строка 2, позиция 23: недопустимый символ U+001B — это код цвета "
       "терминала: отключите цветной вывод тестового раннера"},
      {{{"a.xml", none}, {"b.xml", none}, {"c.xml", "<testsuites></testsuites>"}},
       "в 3 файл(ах) JUnit нет ни одного <testcase> — отправлять нечего"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "case" + std::to_string(n++);
    for (const auto& [name, content] : c.files) dir.Write(sub + "/" + name, content);
    base::Result<Body> body = collectJUnit({dir / sub});
    ASSERT_FALSE(body.ok()) << sub;
    const std::string text = sys::fs::ShownUnder(dir / sub, body.error().Text());
    EXPECT_EQ(text, c.error) << sub;
  }

  base::Result<Body> no_files = collectJUnit({dir / "case0"});
  EXPECT_TRUE(base::Is(no_files.error(), ErrNoFiles()));

  // One file with test cases among files without is enough.
  dir.Write("mixed/a.xml", none);
  dir.Write("mixed/b.xml", good);
  base::Result<Body> mixed = collectJUnit({dir / "mixed"});
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->Results, 1);

#ifndef _WIN32  // Wine lists no dangling link, so nothing is found to be gone
  // A file that was found but is gone when it is read: the read error names it.
  dir.Write("gone/a.xml", good);
  dir.Symlink(dir / "nowhere.xml", "gone/b.xml");
  base::Result<Body> gone = collectJUnit({dir / "gone"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "open " + (dir / "gone/b.xml") + ": No such file or directory");
#endif
}

// Files of some megabytes among small ones: what the document holds and
// which error wins stay the same.
TEST(CollectJUnit, BigDocuments) {
  TempDir dir;
  // No declaration and no white space: the payload is the whole file, so
  // that the document has no room to spare.
  std::string big = "<testsuite>";
  int64_t big_tests = 0;
  for (; big.size() < (size_t{9} << 20); big_tests++) big += "<testcase/>";
  big += "</testsuite>";
  const std::string wrapped =
      "<?xml version=\"1.0\"?>\n<testsuites name=\"all\">\n  " + big + "\n</testsuites>\n<!-- end -->\n";
  const std::string good = "<testsuite><testcase/></testsuite>";
  const struct {
    // "big" stands for big, "wrapped" for big inside a declaration, a
    // <testsuites> root and white space, which are cut away in the body.
    std::vector<std::pair<std::string, std::string>> files;
    std::string link;   // the name of a link to /proc/self/status, if any
    std::string error;  // "R" stands for the case's folder; none on success
  } cases[] = {
      {{{"a.xml", good}, {"b.xml", "big"}, {"c.xml", "big"}}, "", ""},
      {{{"a.xml", "wrapped"}, {"b.xml", good}, {"c.xml", "wrapped"}, {"d.xml", "big"}}, "", ""},
      {{{"a.xml", "<testsuite>"}, {"b.xml", "big"}},
       "",
       "R/a.xml: битый XML: строка 1, позиция 1: незакрытый элемент <testsuite>"},
      {{{"a.xml", "big"}, {"b.xml", "<html/>"}, {"c.xml", "big"}},
       "",
       "R/b.xml: корень <html> — не JUnit (ожидаю <testsuites> или <testsuite>)"},
      {{{"a.xml", "big"}}, "b.xml", "R/b.xml: пустой файл"},  // longer than its size says
      // Broken at its very end: found when the scan reaches it.
      {{{"a.xml", good}, {"b.xml", "cut"}, {"c.xml", "<html/>"}},
       "",
       "R/b.xml: битый XML: строка 1, позиция 1: незакрытый элемент <testsuite>"},
  };
  int n = 0;
  // Where no thread can start, the pool's workers do their work in line,
  // and a big file is scanned whole, without a split.
  for (const bool threads : {true, false}) {
  std::optional<sys::Task::NoThreads> no_threads;
  if (!threads) no_threads.emplace();
  for (const auto& c : cases) {
    const std::string sub = "big" + std::to_string(n++);
    SCOPED_TRACE(threads ? "threads" : "no threads");
    std::string want = std::string(kHead);
    int64_t tests = 0;
    for (const auto& [name, content] : c.files) {
      const bool is_big = content == "big" || content == "wrapped";
      dir.Write(sub + "/" + name, content == "big"       ? big
                                  : content == "wrapped" ? wrapped
                                  : content == "cut"     ? big.substr(0, big.size() - 12)
                                                         : content);
      want += (is_big ? big : content) + "\n";
      tests += is_big ? big_tests : 1;
    }
    want += kTail;
    if (!c.link.empty()) dir.Symlink("/proc/self/status", sub + "/" + c.link);

    base::Result<Body> body = collectJUnit({dir / sub});
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << sub << ": " << body.error().Text();
      EXPECT_TRUE(*sys::ReadAll(body->Bytes) == want) << sub;
      EXPECT_EQ(body->Results, tests) << sub;
      continue;
    }
    ASSERT_FALSE(body.ok()) << sub;
    const std::string text = sys::fs::ShownUnder(dir / sub, body.error().Text());
    EXPECT_EQ(text, c.error) << sub;
  }
  }
}

// A big file that grows after its size was told is read to its new end.
TEST(PackJUnit, BigFileThatGrewAfterItWasSized) {
  TempDir dir;
  std::string doc = "<testsuite>";
  int64_t tests = 0;
  for (; doc.size() < (size_t{5} << 20); tests++) doc += "<testcase/>";
  const std::string path = dir.Write("big.xml", doc);
  base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
  ASSERT_TRUE(file.ok());
  const std::string more = "<testcase name=\"late\"/></testsuite>";
  dir.Write("big.xml", doc + more);
  base::Result<Packed> packed = packBigJUnit(*file);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  ASSERT_TRUE(packed->range);
  EXPECT_EQ(packed->range->end, doc.size() + more.size());
  EXPECT_EQ(packed->results, tests + 1);
  sys::Spool body;
  ASSERT_FALSE(body.AppendRange(*packed->range));
  EXPECT_TRUE(*sys::ReadAll(body) == doc + more);
}

// The white space at a stretch's ends is trimmed from the file's bytes as
// they were scanned: a block there that changed since fails the file.
TEST(PackBigJUnit, TrimsOnlyWhatWasScanned) {
  TempDir dir;
  const std::string spaces(sys::kDigestBlock + 100, ' ');
  const std::string doc = "<testsuites>" + spaces + "<testsuite/>" + spaces + "</testsuites>";
  const std::string path = dir.Write("big.xml", doc);
  const sys::FileRange whole = sys::RangeOf(path, doc, 0, doc.size());
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "as scanned");
    uint64_t begin = 12, end = doc.size() - 13;
    std::string now = doc;
    if (changed) now[doc.size() - 20] = '\t';  // still white space, but not what was scanned
    dir.Write("big.xml", now);
    base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
    ASSERT_TRUE(file.ok());
    base::Error err = trimRange(*file, whole, begin, end);
    if (changed) {
      EXPECT_EQ(err.Text(), path + ": файл изменился, пока его читали");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(doc.substr(begin, end - begin), "<testsuite/>");
  }
}

// A big file scanned through windows, split between two threads, and cut
// down to a range of the file gives what one scan of it in memory gives:
// the same payload, or the same error in the same words.
TEST(PackBigJUnit, GivesWhatOneScanInMemoryGives) {
  auto cases = [](size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++) {
      s += "<testcase name=\"c" + std::to_string(i) + "\">\n<system-out>строка &amp; x</system-out>\n"
           "</testcase>\n";
    }
    return s;
  };
  const std::string half = cases(size_t{5} << 20);
  const std::string spaces(size_t{300} << 10, ' ');
  std::string lts;  // markup, as far as a split can tell
  while (lts.size() < (size_t{4} << 20)) lts += "<a> </b>";
  std::string deep;
  for (int i = 0; i < 5000; i++) deep += "<d>";
  for (int i = 0; i < 5000; i++) deep += "</d>";
  const std::string docs[] = {
      // White space to trim, across blocks, Unicode spaces among it.
      "<?xml version=\"1.0\"?>\n<testsuites>\n\xE3\x80\x80" + spaces + "<testsuite>" + half +
          "</testsuite><testsuite>" + half + "</testsuite>" + spaces + "\xC2\xA0\n</testsuites>\n",
      // The middle inside a long comment: no join, the first scan goes on.
      "<testsuite>" + half + "<!--" + lts + "x-->" + half + "</testsuite>",
      "<testsuite>" + half + "<![CDATA[" + lts + "]]>" + half + "</testsuite>",
      // A text longer than the window, in the middle.
      "<testsuite>" + half + "<system-out>" + std::string(size_t{3} << 20, 'y') +
          "</system-out>" + half + "</testsuite>",
      // Deeper than a fragment goes, in the middle.
      "<testsuite>" + half + deep + half + "</testsuite>",
      // Faults in the second half, told with their true lines.
      "<testsuites>\n<testsuite>" + half + "</testsuite>\n<testsuite>" + half + "</testcase>" +
          "</testsuite></testsuites>",
      "<testsuites>\n<testsuite>" + half + half + "\x01</testsuite></testsuites>",
      "<testsuites>\n<testsuite>" + half + half + "</testsuite>\n",
      "<testsuite>" + half + half + "</testsuite><html/>",
  };
  TempDir dir;
  for (const bool threads : {true, false}) {
    std::optional<sys::Task::NoThreads> no_threads;
    if (!threads) no_threads.emplace();
    for (size_t i = 0; i < std::size(docs); i++) {
      SCOPED_TRACE(std::to_string(i) + (threads ? "" : ", no threads"));
      const std::string& doc = docs[i];
      const std::string path = dir.Write("big" + std::to_string(i) + ".xml", doc);
      base::Result<JUnitPayload> want = junitInner(doc);
      base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
      ASSERT_TRUE(file.ok());
      base::Result<Packed> got = packBigJUnit(*file);
      if (!want.ok()) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Text(), path + ": " + want.error().Text());
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->results, want->tests);
      ASSERT_TRUE(got->range);
      const sys::FileRange& r = *got->range;
      EXPECT_EQ(r.end - r.begin, want->payload.size());
      EXPECT_TRUE(std::string_view(doc).substr(r.begin, r.end - r.begin) == want->payload);
      EXPECT_EQ(r.size, doc.size());
      EXPECT_EQ(r.digests.size(), (r.end - 1) / sys::kDigestBlock - r.begin / sys::kDigestBlock + 1);
      for (size_t k = 0; k < r.digests.size(); k++) {
        const size_t at = (r.begin / sys::kDigestBlock + k) * sys::kDigestBlock;
        EXPECT_EQ(r.digests[k], sys::Digest(std::string_view(doc).substr(at, sys::kDigestBlock)));
      }
    }
  }
}

// Test cases of a few lines each, about n bytes in all, line ends eol.
std::string CaseLines(size_t n, std::string_view eol = "\n") {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) {
    s += "  <testcase name=\"c" + std::to_string(i) + "\">" + std::string(eol) +
         "    <system-out>строка &amp; x</system-out>" + std::string(eol) + "  </testcase>" +
         std::string(eol);
  }
  return s;
}

std::string Repeat(std::string_view s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; i++) out += s;
  return out;
}

// Packs the file at path, whose bytes are doc, and checks that it gives
// what one scan of doc in memory gives; the scan's record.
BigScan PackLikeInMemory(const std::string& path, std::string_view doc) {
  base::Result<JUnitPayload> want = junitInner(doc);
  base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return {};
  BigScan record;
  base::Result<Packed> got = packBigJUnit(*file, &record);
  if (!want.ok()) {
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().Text(), path + ": " + want.error().Text());
    }
    return record;
  }
  EXPECT_TRUE(got.ok()) << got.error().Text();
  if (!got.ok()) return record;
  EXPECT_EQ(got->results, want->tests);
  EXPECT_TRUE(got->range);
  if (got->range) {
    const sys::FileRange& r = *got->range;
    EXPECT_TRUE(doc.substr(r.begin, r.end - r.begin) == want->payload);
  }
  return record;
}

// A big file split near its middle, wherever the middle falls: the split
// gives what one scan in memory gives, joins wherever a second half can
// start (the scan's record says so, so that a change that stops joining
// fails here, not only in a benchmark), reads each byte about once when it
// joins, and where it can't join, the second half gives up within its
// first window instead of reading on to the end.
TEST(PackBigJUnit, SplitJoinsWhereverTheMiddleFalls) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no split";
  const std::string fill = CaseLines(size_t{5} << 20);
  const std::string crlf_fill = CaseLines(size_t{5} << 20, "\r\n");
  std::string cdata_fill;
  for (int i = 0; cdata_fill.size() < (size_t{5} << 20); i++) {
    cdata_fill += "  <testcase name=\"c" + std::to_string(i) +
                  "\">\n    <system-out><![CDATA[Comparing expected <invoice id=95518> with "
                  "actual <invoice id=1/> & more\n<testcase name=\"log\">\n]]></system-out>\n"
                  "  </testcase>\n";
  }
  const std::string inner_cases = Repeat("<testcase name=\"in\"/>\n", 500);
  const std::string suite = "<testsuite>\n", end = "</testsuite>\n";
  const std::string wrapped_head = "<testsuites>\n" + suite, wrapped_end = end + "</testsuites>\n";
  const struct {
    const char* name;
    std::string doc;     // the whole file; empty: suite + fill + middle + fill + end
    std::string middle;  // where the file's middle falls
    bool split, joins;
  } cases[] = {
      {"a CDATA section with test cases at line starts in it",
       {},
       "<testcase name=\"m\"><system-out><![CDATA[" +
           Repeat("\n<testcase name=\"log\">\n</testcase>", 60) + "\n]]></system-out></testcase>\n",
       true,
       true},
      {"a comment",
       {},
       "<!--\n" + Repeat("  <testcase name=\"old\"/>\n", 80) + "-->\n",
       true,
       true},
      {"a processing instruction",
       {},
       "<?log\n" + Repeat("  <testcase name=\"pi\"/>\n", 80) + "?>\n",
       true,
       true},
      {"an attribute value",
       {},
       "<testcase name=\"m\" message=\"" + Repeat("&lt;testcase name=&quot;x&quot;&gt; ", 100) +
           "\"/>\n",
       true,
       true},
      {"text with --> ]]&gt; ?> in it",
       {},
       "<testcase name=\"m\"><system-out>" + Repeat("a --> b ]]&gt; c?> &lt;testcase&gt;\n", 100) +
           "</system-out></testcase>\n",
       true,
       true},
      {"a tag",
       {},
       "<testcase name=\"m\"" +
           [] {
             std::string attrs;
             for (int i = 0; i < 300; i++) attrs += " a" + std::to_string(i) + "=\"v\"";
             return attrs;
           }() +
           "/>\n",
       true,
       true},
      // No line ends near the middle: every place to split at follows an
      // empty element, whose end comes at the same offset.
      {"between tags on one line", {}, Repeat("<testcase name=\"b\"/>", 20000) + "\n", true, true},
      {"inside a deep nesting",
       {},
       "<testcase name=\"deep\">" + Repeat("<d>", 1000) + "\n" + inner_cases +
           Repeat("</d>", 1000) + "</testcase>\n",
       true,
       true},
      {"deeper than a fragment goes",
       {},
       "<testcase name=\"deep\">" + Repeat("<d>", 5000) + "\n" + inner_cases +
           Repeat("</d>", 5000) + "</testcase>\n",
       true,
       false},
      // Longer than the look around the middle: only the halves' meeting
      // can tell.
      {"a CDATA section longer than the look around the middle",
       {},
       "<testcase name=\"m\"><system-out><![CDATA[" +
           Repeat("\n<testcase name=\"log\"/> <x>", size_t{1} << 16) +
           "\n]]></system-out></testcase>\n",
       true,
       false},
      {"plain text, no test case near",
       {},
       "<testcase name=\"m\"><system-out>" + Repeat("words and words\n", 40000) +
           "</system-out></testcase>\n",
       false,
       false},
      {"CRLF line ends", suite + crlf_fill + crlf_fill + end, "\r\n  <testcase", true, true},
      {"<testsuites>, logs in CDATA, the middle in one",
       wrapped_head + cdata_fill + "<testcase>" + "<system-out><![CDATA[" +
           Repeat("Comparing expected <invoice id=95518> with <x/>\n", 40) +
           "]]></system-out></testcase>\n" + cdata_fill + wrapped_end,
       "<![CDATA[Comparing", true, true},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = c.doc.empty() ? suite + fill + c.middle + fill + end : c.doc;
    // The middle lies inside the piece (or, for whole files, in the piece
    // that comes first after it).
    const size_t mid = doc.size() / 2;
    const size_t at = doc.rfind(c.middle, mid);
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(mid - at, c.doc.empty() ? c.middle.size() : size_t{1000});
    const std::string path = dir.Write("split" + std::to_string(n++) + ".xml", doc);
    const BigScan record = PackLikeInMemory(path, doc);
    EXPECT_EQ(record.split != 0, c.split);
    EXPECT_EQ(record.joined, c.joins);
    // Joined, each byte is read once but the look for the split and the
    // first half's last window; not joined, the second half stops within
    // its first.
    constexpr uint64_t kSlack = (size_t{1} << 20) + 2 * (size_t{128} << 10);
    EXPECT_LE(record.read, doc.size() + (c.joins ? 2u << 20 : c.split ? 4u << 20 : 0u) + kSlack);
  }
}

// A first half that fails tells the second one to stop: the second half
// does not read on to the end of a file whose error is already known. Among
// the ways it fails, a tag longer than the window, which makes the window
// grow with bytes in it, refused for memory.
TEST(PackBigJUnit, FailedFirstHalfStopsTheSecond) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no split";
  const std::string fill = CaseLines(size_t{24} << 20);
  std::string long_tag = "<testcase name=\"long\"";
  for (int i = 0; long_tag.size() < (size_t{5} << 20); i++) {
    long_tag += " a" + std::to_string(i) + "=\"value\"";
  }
  long_tag += "/>\n";
  const std::string doc_broken = "<testsuite>\n\x01" + fill + fill + "</testsuite>\n";
  const std::string doc_long = "<testsuite>\n" + long_tag + fill + fill + "</testsuite>\n";
  TempDir dir;
  const std::string broken = dir.Write("broken.xml", doc_broken);
  const std::string long_path = dir.Write("long.xml", doc_long);
  {
    SCOPED_TRACE("a character not allowed at the start");
    const BigScan record = PackLikeInMemory(broken, doc_broken);
    EXPECT_LT(record.read, doc_broken.size() / 2);
  }
  {
    SCOPED_TRACE("a long tag, the window grown with bytes in it");
    const BigScan record = PackLikeInMemory(long_path, doc_long);
    EXPECT_TRUE(record.joined);
  }
  {
    SCOPED_TRACE("a long tag, no memory for the window to grow");
    // Enough for the second half's window, not for the first one's to
    // grow from 4 MB to 8.
    const sys::FakeAvailableMemory little(size_t{3} << 20);
    base::Result<sys::fs::File> file = sys::fs::File::Open(long_path, sys::fs::FileTypes::kRegular);
    ASSERT_TRUE(file.ok());
    BigScan record;
    base::Result<Packed> got = packBigJUnit(*file, &record);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), long_path + ": не хватает памяти, чтобы собрать отчёт");
    // How much the second half has read by the time the first one fails
    // here depends on how the threads are scheduled (under Wine it has read
    // most of its half): that it is told to stop is asked above, where the
    // first half fails at its first bytes.
  }
}

TEST(CollectJUnit, NamedFileIsTakenWhateverItsName) {
  TempDir dir;
  const std::string notes = dir.Write("notes.txt", "<testsuite><testcase/></testsuite>\n");
  base::Result<Body> body = collectJUnit({notes});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*sys::ReadAll(body->Bytes),
            std::string(kHead) + "<testsuite><testcase/></testsuite>\n" + std::string(kTail));
}

}  // namespace
}  // namespace valmor::report::internal

#include "app/upload.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/internal.h"
#include "app/options.h"
#include "app/upload_testing.h"
#include "net/http_test_server.h"
#include "sys/fs_testing.h"

namespace valmor::app {
namespace {

TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"  ", "\u00a0 77 \n", "x"}), "77");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(From, NamesTheProviderOnlyWhenTheKeyCameFromCI) {
  options opts;
  ci::CIInfo github{"GitHub Actions", "123", 2, "CI #5"};
  EXPECT_EQ(from(opts, github), " (GitHub Actions)");
  EXPECT_EQ(from(opts, ci::CIInfo{}), "");
  opts.ciRunID = " ";  // given, even if blank: not from CI
  EXPECT_EQ(from(opts, github), "");
}

// Checks that fail before anything is read or sent, in the order a CI log
// needs them: path, then token, then the report itself.
TEST(Upload, RefusesBeforeCollecting) {
  const std::string noPath =
      "ошибка: укажите путь к отчёту (файл JUnit XML или каталог allure-results)\n"
      "Использование: valmor-cli upload [флаги] <путь>...\n";
  const std::string noToken =
      "ошибка: не задан VALMOR_TOKEN — токен приёма проекта (кабинет: Настройки → Интеграции → CI "
      "/ автотесты)\n";
  const std::string badToken =
      "ошибка: VALMOR_TOKEN не похож на токен приёма — он начинается с vlmi_ (личные токены vlmp_ "
      "и JWT сюда не подходят)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errPrefix;
  } cases[] = {
      {{"-json"}, {"VALMOR_TOKEN=vlmi_x"}, noPath},
      {{"/no/such/dir"}, {}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN= \t\n"}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmi_x", "VALMOR_TOKEN="}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmi"}, badToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmp_personal"}, badToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=Bearer vlmi_x"}, badToken},
      {{"-no-ci", "/no/such/dir"}, {"VALMOR_TOKEN= vlmi_x\n"}, "ошибка: путь /no/such/dir: "},
  };
  for (const Case& c : cases) {
    Outcome run = RunUpload(c.args, c.env);
    EXPECT_EQ(run.code, 2) << c.errPrefix;
    EXPECT_EQ(run.out, "") << c.errPrefix;
    EXPECT_EQ(run.err.substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_EQ(run.err.find("vlmi_x"), std::string::npos) << "the token must never be printed";
  }
}

constexpr std::string_view kReport =
    "<testsuite><testcase name=\"VLM-C1 a\"/><testcase name=\"b\"/></testsuite>";

// Texts from the answer and file names reach the log one line each: a line
// break or a terminal code in them is escaped, never written raw.
TEST(Upload, AnswerTextsAndFileNamesStayOnTheirLine) {
  net::http::testing::Server server([](const net::http::testing::ServerRequest&) {
    net::http::testing::Reply reply;
    reply.status = 201;
    reply.body = R"({"runId": "r1", "url": "https://v/r1\n::error::u", "name": "n\r::error::n",
      "unmatchedTotal": 2,
      "unmatched": [
        {"name": "t\n::error::pwned", "caseKey": "K\u001b[31m", "reason": "no\u2028key"},
        {"name": "ok — Ключ\tтаб", "reason": "no\u2028key"}]})";
    return reply;
  });
  sys::fs::TempDir dir;
  const std::string report = dir.Write("r/a.xml", kReport);
  Outcome run = RunUpload({"-no-ci", "-run", "x", "-url", server.URL(), report},
                          {"VALMOR_TOKEN=vlmi_x"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("→ прогон «n\\r::error::n»: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("→ https://v/r1\\n::error::u\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("⚠ не сматчено на кейсы 2 — НЕ записаны: no\\u2028key 2\n"
                         "    t\\n::error::pwned — K\\x1b[31m no\\u2028key\n"
                         "    ok — Ключ\tтаб — no\\u2028key\n"),
            std::string::npos)
      << run.out;

#ifndef _WIN32  // Windows file names hold neither line breaks nor ':'
  // A report file whose name holds a line break, in the error line.
  dir.Write("bad/x\n::error::y.xml", "<testsuite>");
  run = RunUpload({"-no-ci", "-url", server.URL(), dir / "bad"}, {"VALMOR_TOKEN=vlmi_x"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err.find("ошибка: " + dir / "bad/x\\n::error::y.xml: "), 0u) << run.err;
  EXPECT_EQ(run.err.find("\n::"), std::string::npos) << run.err;
#endif
}

// A password in the API URL shows as "xxxxx" wherever the URL is printed:
// progress line 1, the transport error, every retry notice.
TEST(Upload, PasswordInTheURLIsNeverPrinted) {
  std::string url;
  {
    // A port on which nothing listens any more: every attempt fails to connect.
    net::http::testing::Server gone(
        [](const net::http::testing::ServerRequest&) { return net::http::testing::Reply{}; });
    url = "http://ci-bot:S3cretPass@127.0.0.1:" + std::to_string(gone.port());
  }
  sys::fs::TempDir dir;
  const std::string report = dir.Write("a.xml", kReport);
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"-url", url}, {"-quiet", "-url", url}, {"-url", "http://ci-bot:S3cret/Pass@[::1"}}) {
    std::vector<std::string> args = {"-no-ci", "-retries", "1", "-timeout", "5s"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(report);
    Outcome run = RunUpload(args, {"VALMOR_TOKEN=vlmi_x"});
    EXPECT_NE(run.code, 0);
    const std::string all = run.out + run.err;
    EXPECT_EQ(all.find("S3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("ci-bot:xxxxx@"), std::string::npos) << all;
  }
  Outcome run = RunUpload({"-no-ci", "-retries", "1", report},
                          {"VALMOR_TOKEN=vlmi_x", "VALMOR_URL=" + url});
  EXPECT_NE(run.out.find("→ http://ci-bot:xxxxx@127.0.0.1:"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("повтор 2 из 2 через 1s: Post \"http://ci-bot:xxxxx@127.0.0.1:"),
            std::string::npos)
      << run.err;
  EXPECT_EQ((run.out + run.err).find("S3cret"), std::string::npos);
}

}  // namespace
}  // namespace valmor::app

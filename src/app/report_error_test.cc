#include "app/report_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/format.h"
#include "sys/spool.h"

namespace valmor::app {
namespace {

base::Error API(int64_t status, std::string code, std::string details = "",
                std::string message = "") {
  auto e = std::make_shared<client::APIError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(message);
  e->Details = std::move(details);
  return base::Error(e);
}

base::Error Transport(int64_t attempts, base::Error cause) {
  return base::Error(std::make_shared<client::TransportError>(attempts, std::move(cause)));
}

const char kTokenHint[] =
    "  токен не подошёл: отозван, не от этого проекта или вовсе не токен приёма — проверьте "
    "VALMOR_TOKEN в кабинете (Настройки → Интеграции → CI / автотесты)\n";
const char kCaseHint[] =
    "  ни один тест не сматчился на кейс: в именах тестов, property valmor.case или label "
    "valmor_case нужен ключ кейса вида VLM-C17\n";

TEST(ReportError, LinesAndExitCodes) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
    int code;
  } cases[] = {
      {"token hint, 4xx", API(401, "unauthorized"),
       std::string("ошибка: HTTP 401 unauthorized: \n") + kTokenHint, 2},
      {"case hint, 4xx", API(422, "ingest_no_matches", "", "none matched"),
       std::string("ошибка: HTTP 422 ingest_no_matches: none matched\n") + kCaseHint, 2},
      {"hint, 5xx", API(503, "unauthorized"),
       std::string("ошибка: HTTP 503 unauthorized: \n") + kTokenHint, 1},
      {"conflict with details", API(409, "ingest_attempt_conflict", R"({"runId": "r1"})"),
       "ошибка: HTTP 409 ingest_attempt_conflict: \n"
       "  под этим ключом уже принят ДРУГОЙ отчёт ({\"runId\": \"r1\"}): шард или перезапуск — "
       "передайте свой --attempt или свой --ci-run-id\n",
       2},
      {"conflict without details", API(409, "ingest_attempt_conflict"),
       "ошибка: HTTP 409 ingest_attempt_conflict: \n"
       "  под этим ключом уже принят ДРУГОЙ отчёт (): шард или перезапуск — "
       "передайте свой --attempt или свой --ci-run-id\n",
       2},
      {"code differs in case", API(401, "Unauthorized"), "ошибка: HTTP 401 Unauthorized: \n", 2},
      {"500 without code", API(500, ""), "ошибка: HTTP 500 без тела\n", 1},
      {"404 without code", API(404, ""), "ошибка: HTTP 404 без тела\n", 2},
      {"transport around an API error: no hint", Transport(4, API(401, "unauthorized")),
       "ошибка: отчёт не отправлен после 4 попыт(ок): HTTP 401 unauthorized: \n", 1},
      {"transport found inside a wrapper",
       base::Errorf("upload: %w", Transport(1, base::NewError("connection refused"))),
       "ошибка: отчёт не отправлен после 1 попыт(ок): connection refused\n", 1},
      {"API error found inside a wrapper", base::Errorf("outer: %w", API(400, "")),
       "ошибка: HTTP 400 без тела\n", 2},
      {"the server's texts stay on their line",
       API(409, "ingest_attempt_conflict\n::error::c", "{\"a\":\n1}", "m\x1b[31m"),
       "ошибка: HTTP 409 ingest_attempt_conflict\\n::error::c: m\\x1b[31m\n", 2},
      {"details with a line break", API(409, "ingest_attempt_conflict", "{\"a\":\n\"::x\"}"),
       "ошибка: HTTP 409 ingest_attempt_conflict: \n"
       "  под этим ключом уже принят ДРУГОЙ отчёт ({\"a\":\\n\"::x\"}): шард или перезапуск — "
       "передайте свой --attempt или свой --ci-run-id\n",
       2},
      // As the upload returns it: the record alone, the user's fault to
      // mend, so no repeat and exit 2; the path on its line.
      {"a file of the body changed",
       base::Error(std::make_shared<sys::FileChangedError>("report/big\n::x.xml")),
       "ошибка: файл report/big\\n::x.xml изменился во время отправки — отчёт не отправлен\n", 2},
      {"a file of the body gone",
       base::Error(std::make_shared<sys::FileChangedError>(
           "big.xml", base::NewError("open big.xml: No such file or directory"))),
       "ошибка: файл big.xml не прочитать во время отправки — отчёт не отправлен: open big.xml: "
       "No such file or directory\n",
       2},
      {"neither", base::NewError("адрес API \"http://[::1\": bad"),
       "ошибка: адрес API \"http://[::1\": bad\n", 2},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(reportError(c.err, out), c.code) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(Reasons, CountedAndSortedByteWise) {
  auto list = [](std::initializer_list<const char*> reasons) {
    std::vector<client::Unmatched> out;
    for (const char* r : reasons) out.push_back(client::Unmatched{"t", std::nullopt, r});
    return out;
  };
  EXPECT_EQ(reasons(list({"b", "a", "b"})), "a 1, b 2");
  EXPECT_EQ(reasons(list({"b", "B"})), "B 1, b 1");
  EXPECT_EQ(reasons(list({"x", "", "x"})), " 1, x 2");
  EXPECT_EQ(reasons(list({"я", "z"})), "z 1, я 1");
  EXPECT_EQ(reasons({}), "");
}

}  // namespace
}  // namespace valmor::app

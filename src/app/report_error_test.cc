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
    EXPECT_EQ(static_cast<int>(reportError(c.err, out)), c.code) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

base::Error Exchange(net::http::Fault fault, std::string host, bool at_proxy = false,
                     std::string ca_file = "") {
  auto e = std::make_shared<net::http::ExchangeError>(fault, "libcurl's words");
  e->host = std::move(host);
  e->at_proxy = at_proxy;
  e->ca_file = std::move(ca_file);
  return base::Error(e);
}

// A hint is a second line; the error line above it stays as scripts read
// it, and whatever came from outside in the hint is masked and escaped.
TEST(ReportError, HintsForWhatTheNetworkMet) {
  using net::http::Fault;
  const std::string line =
      "ошибка: отчёт не отправлен после 3 попыт(ок): Post \"u\": libcurl's words\n";
  auto transport = [](base::Error cause) {
    return Transport(3, base::Errorf("Post \"u\": %w", cause));
  };
  struct Case {
    const char* name;
    base::Error err;
    bool default_url;
    std::string want_hint;  // the lines after the error line
    int code;
  } cases[] = {
      {"the placeholder address", transport(Exchange(Fault::kResolveHost, "api.valmor.example")),
       true, "  адрес по умолчанию — заглушка: задайте адрес API в VALMOR_URL или -url\n", 1},
      {"a name that does not resolve", transport(Exchange(Fault::kResolveHost, "api.typo")), false,
       "  имя api.typo не нашлось: проверьте адрес API (VALMOR_URL, -url) и прокси (HTTPS_PROXY, "
       "NO_PROXY)\n",
       1},
      {"the proxy's name", transport(Exchange(Fault::kResolveProxy, "proxy.typo", true)), false,
       "  имя прокси proxy.typo не нашлось: проверьте HTTPS_PROXY, HTTP_PROXY и ALL_PROXY\n", 1},
      {"refused by the server", transport(Exchange(Fault::kRefused, "127.0.0.1")), false,
       "  сервер 127.0.0.1 не принимает соединения: проверьте адрес и порт, и нужен ли прокси "
       "(HTTPS_PROXY, NO_PROXY)\n",
       1},
      {"refused by the proxy", transport(Exchange(Fault::kRefused, "proxy", true)), false,
       "  прокси proxy не принимает соединения: проверьте адрес и порт прокси\n", 1},
      {"https to an http port", transport(Exchange(Fault::kTLSHandshake, "h")), false,
       "  TLS с сервером h не сложился: если на этом порту http, а не https, исправьте схему в "
       "адресе\n",
       1},
      {"http to an https port", transport(Exchange(Fault::kNoAnswer, "h")), false,
       "  сервер h не ответил по HTTP: если на этом порту https, укажите адрес с https://\n", 1},
      {"the service's certificate",
       transport(Exchange(Fault::kCertificate, "api.example", false, "/etc/ssl/ca.pem")), false,
       "  не принят сертификат сервера api.example; доверенные сертификаты взяты из: файл "
       "/etc/ssl/ca.pem — корневой сертификат вашей сети укажите в SSL_CERT_FILE (или каталог в "
       "SSL_CERT_DIR)\n",
       1},
      {"the proxy's certificate", transport(Exchange(Fault::kCertificate, "mitm\n::x", true)),
       false,
       "  не принят сертификат прокси mitm\\n::x; доверенные сертификаты взяты из: хранилище "
       "системы — корневой сертификат вашей сети укажите в SSL_CERT_FILE (или каталог в "
       "SSL_CERT_DIR)\n",
       1},
      {"time-out", transport(Exchange(Fault::kTimeout, "h")), false,
       "  время попытки вышло: увеличьте -timeout или проверьте сеть и прокси\n", 1},
      {"a tunnel refused with 407", transport(Exchange(Fault::kProxyAuth, "proxy", true)), false,
       "  прокси требует входа (407): укажите логин и пароль в адресе прокси — "
       "http://логин:пароль@хост:порт, особые знаки в процентной записи (# → %23, / → %2F, @ → "
       "%40, : → %3A)\n",
       1},
      {"nothing to add", transport(Exchange(Fault::kOther, "h")), false, "", 1},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(static_cast<int>(reportError(c.err, out, OutsideText(), c.default_url)), c.code)
        << c.name;
    EXPECT_EQ(out.str(), line + c.want_hint) << c.name;
  }

  // Answers that are the network's: a proxy's 407, nginx's page for plain
  // http on its https port.
  auto api = std::make_shared<client::APIError>();
  api->Status = 407;
  api->Body = "<html>Cache Access Denied</html>";
  std::ostringstream out;
  EXPECT_EQ(static_cast<int>(reportError(base::Error(api), out)), 2);
  EXPECT_EQ(out.str(),
            "ошибка: HTTP 407: <html>Cache Access Denied</html>\n"
            "  прокси требует входа (407): укажите логин и пароль в адресе прокси — "
            "http://логин:пароль@хост:порт, особые знаки в процентной записи (# → %23, / → %2F, "
            "@ → %40, : → %3A)\n");
  api = std::make_shared<client::APIError>();
  api->Status = 400;
  api->Body = "<center>The plain HTTP request was sent to HTTPS port</center>";
  out.str("");
  EXPECT_EQ(static_cast<int>(reportError(base::Error(api), out)), 2);
  EXPECT_EQ(out.str(),
            "ошибка: HTTP 400: <center>The plain HTTP request was sent to HTTPS port</center>\n"
            "  на этом порту сервис ждёт https: укажите адрес с https://\n");
}

// The proxy's password in libcurl's words, in the error line: masked.
TEST(ReportError, MasksTheRunsCredentials) {
  const OutsideText outside = OutsideText::ForRun(
      "https://api.example", {{"HTTPS_PROXY", "http://ci-bot:S3cret#1@127.0.0.1:3128"}});
  std::ostringstream out;
  const base::Error err = Transport(
      2, base::NewError("Unsupported proxy syntax in 'http://ci-bot:S3cret#1@127.0.0.1:3128'"));
  EXPECT_EQ(static_cast<int>(reportError(err, out, outside)), 1);
  EXPECT_EQ(out.str(),
            "ошибка: отчёт не отправлен после 2 попыт(ок): Unsupported proxy syntax in "
            "'http://ci-bot:xxxxx@127.0.0.1:3128'\n");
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

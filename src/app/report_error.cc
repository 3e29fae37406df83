#include "app/report_error.h"

#include <map>

#include "app/output.h"
#include "base/format.h"
#include "net/http.h"

namespace valmor::app {

namespace {

constexpr std::string_view kProxyAuthHint =
    "  прокси требует входа (407): укажите логин и пароль в адресе прокси — "
    "http://логин:пароль@хост:порт, особые знаки в процентной записи (# → %23, / → %2F, "
    "@ → %40, : → %3A)\n";

// Where trusted certificates were looked for, in words.
std::string trustPlace(const net::http::ExchangeError& ex, const OutsideText& outside) {
  if (!ex.ca_file.empty() && !ex.ca_dir.empty()) {
    return base::Sprintf("файл %s и каталог %s", outside(ex.ca_file), outside(ex.ca_dir));
  }
  if (!ex.ca_file.empty()) return base::Sprintf("файл %s", outside(ex.ca_file));
  if (!ex.ca_dir.empty()) return base::Sprintf("каталог %s", outside(ex.ca_dir));
  return "хранилище системы";
}

// The hint for what the exchange met, or nothing.
std::string exchangeHint(const net::http::ExchangeError& ex, const OutsideText& outside,
                         bool default_url) {
  using net::http::Fault;
  const std::string host = outside(ex.host);
  const char* peer = ex.at_proxy ? "прокси" : "сервер";
  switch (ex.fault) {
    case Fault::kResolveHost:
      if (default_url) {
        return "  адрес по умолчанию — заглушка: задайте адрес API в VALMOR_URL или -url\n";
      }
      return base::Sprintf(
          "  имя %s не нашлось: проверьте адрес API (VALMOR_URL, -url) и прокси (HTTPS_PROXY, "
          "NO_PROXY)\n",
          host);
    case Fault::kResolveProxy:
      return base::Sprintf(
          "  имя прокси %s не нашлось: проверьте HTTPS_PROXY, HTTP_PROXY и ALL_PROXY\n", host);
    case Fault::kRefused:
      return base::Sprintf("  %s %s не принимает соединения: проверьте адрес и порт%s\n", peer,
                           host,
                           ex.at_proxy ? " прокси" : ", и нужен ли прокси (HTTPS_PROXY, NO_PROXY)");
    case Fault::kTLSHandshake:
      return base::Sprintf(
          "  TLS с %s %s не сложился: если на этом порту http, а не https, исправьте схему в "
          "адресе%s\n",
          ex.at_proxy ? "прокси" : "сервером", host, ex.at_proxy ? " прокси" : "");
    case Fault::kNoAnswer:
      return base::Sprintf(
          "  %s %s не ответил по HTTP: если на этом порту https, укажите адрес с https://\n", peer,
          host);
    case Fault::kCertificate:
      return base::Sprintf(
          "  не принят сертификат %s %s; доверенные сертификаты взяты из: %s — корневой "
          "сертификат вашей сети укажите в SSL_CERT_FILE (или каталог в SSL_CERT_DIR)\n",
          ex.at_proxy ? "прокси" : "сервера", host, trustPlace(ex, outside));
    case Fault::kTimeout:
      return "  время попытки вышло: увеличьте -timeout или проверьте сеть и прокси\n";
    case Fault::kProxyAuth:
      return std::string(kProxyAuthHint);
    case Fault::kOther:
      break;
  }
  return std::string();
}

// The hint for an error answer that is the network's, not the service's.
std::string answerHint(const client::APIError& api) {
  if (api.Status == 407) return std::string(kProxyAuthHint);
  // nginx's words when an https port is spoken to in plain http.
  if (api.Status == 400 &&
      api.Body.find("plain HTTP request was sent to HTTPS port") != std::string::npos) {
    return "  на этом порту сервис ждёт https: укажите адрес с https://\n";
  }
  return std::string();
}

}  // namespace

ExitCode exitCodeFor(const base::Error& err) {
  if (base::As<client::TransportError>(err) != nullptr) return ExitCode::kNotDelivered;
  const auto* api = base::As<client::APIError>(err);
  if (api != nullptr && api->Status >= 500) return ExitCode::kNotDelivered;
  return ExitCode::kRefused;
}

ExitCode reportError(const base::Error& err, std::ostream& stream, const OutsideText& outside,
                     bool default_url) {
  const auto* exchange = base::As<net::http::ExchangeError>(err);
  const std::string hint = exchange ? exchangeHint(*exchange, outside, default_url) : "";
  if (const auto* transport = base::As<client::TransportError>(err)) {
    writeText(stream, base::Sprintf("ошибка: %s\n%s", outside(transport->Text()), hint));
    return exitCodeFor(err);
  }
  const auto* api = base::As<client::APIError>(err);
  if (api == nullptr) {
    writeText(stream, base::Sprintf("ошибка: %s\n%s", outside(err.Text()), hint));
    return exitCodeFor(err);
  }
  // Codes, messages, details and bodies are the server's words (or a
  // proxy's page): escaped, none of them can start a line of its own in the
  // CI log, where a line such as "::error::" would be read as a command.
  std::string text = base::Sprintf("ошибка: %s\n", outside(api->Text()));
  if (api->Code == "unauthorized") {
    text +=
        "  токен не подошёл: отозван, не от этого проекта или вовсе не токен приёма — проверьте "
        "VALMOR_TOKEN в кабинете (Настройки → Интеграции → CI / автотесты)\n";
  } else if (api->Code == "ingest_no_matches") {
    text +=
        "  ни один тест не сматчился на кейс: в именах тестов, property valmor.case или label "
        "valmor_case нужен ключ кейса вида VLM-C17\n";
  } else if (api->Code == "ingest_attempt_conflict") {
    text += base::Sprintf(
        "  под этим ключом уже принят ДРУГОЙ отчёт (%s): шард или перезапуск — передайте свой "
        "--attempt или свой --ci-run-id\n",
        outside(api->Details));
  } else if (api->Code.empty()) {
    text += answerHint(*api);
  }
  writeText(stream, text);
  return exitCodeFor(err);
}

std::string reasons(const std::vector<client::Unmatched>& unmatched) {
  // std::map<std::string> orders keys byte by byte, as the summary wants.
  std::map<std::string, int64_t> counts;
  for (const client::Unmatched& u : unmatched) counts[u.Reason]++;
  std::string text;
  for (const auto& [reason, count] : counts) {
    if (!text.empty()) text += ", ";
    text += base::Sprintf("%s %d", reason, count);
  }
  return text;
}

}  // namespace valmor::app

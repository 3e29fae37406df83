#include "app/report_error.h"

#include <map>

#include "app/output.h"
#include "base/format.h"
#include "base/quote.h"

namespace valmor::app {

int reportError(const base::Error& err, std::ostream& stream) {
  if (const auto* transport = base::As<client::TransportError>(err)) {
    writeText(stream, base::Sprintf("ошибка: %s\n", base::EscapeControls(transport->Text())));
    return 1;
  }
  const auto* api = base::As<client::APIError>(err);
  if (api == nullptr) {
    writeText(stream, base::Sprintf("ошибка: %s\n", base::EscapeControls(err.Text())));
    return 2;
  }
  // Codes, messages, details and bodies are the server's words (or a
  // proxy's page): escaped, none of them can start a line of its own in the
  // CI log, where a line such as "::error::" would be read as a command.
  std::string text = base::Sprintf("ошибка: %s\n", base::EscapeControls(api->Text()));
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
        base::EscapeControls(api->Details));
  }
  writeText(stream, text);
  return api->Status >= 500 ? 1 : 2;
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

/*
 * Builds the top-level help as one string, a line at a time, splicing in two values from the build
 * settings; the caller picks the stream it goes to. ExpectedHelp in main_test.cc spells out the
 * same lines, so a change of wording here must be made there too.
 */
#include "app/help.h"

#include "build_settings.h"

namespace valmor::app {

std::string helpText() {
  // The runs of spaces align the descriptions in columns counted in
  // characters, not bytes: 42 for the commands, 17 for the variables.
  std::string text;
  text += "valmor-cli — отправка отчётов автотестов в Valmor из CI\n";
  text += "\n";
  text += "Использование:\n";
  text += "  valmor-cli upload [флаги] <путь>...     отправить отчёт (файл или каталог)\n";
  text += "  valmor-cli version                      версия утилиты\n";
  text += "  valmor-cli help                         эта справка\n";
  text += "\n";
  text += "Окружение:\n";
  text += "  VALMOR_TOKEN   токен приёма проекта (";
  // The prefix stands to the right of the aligned column, so its length can't shift the
  // descriptions.
  text += settings::kIngestTokenPrefix;
  text += "…) — только из окружения,\n";
  text += "                 флагом не передаётся, чтобы не светиться в логе CI\n";
  text += "  VALMOR_URL     адрес API, по умолчанию ";
  text += settings::kDefaultURL;
  text += "\n";
  text += "\n";
  text += "Коды выхода: 0 принят · 1 не дошёл (сеть, 5xx) · 2 ошибка данных (файлы, 4xx)\n";
  text += "             3 приняты не все тесты (только с --strict)\n";
  text += "\n";
  text += "Пример (.gitlab-ci.yml):\n";
  text += "  valmor-cli upload --run \"$CI_PROJECT_NAME regress\" ./reports\n";
  return text;
}

}  // namespace valmor::app

/*
 * Turns the arguments of upload into an options record, the paths after the flags and a usage
 * printer. defineFlags binds each flag to a field, and parseUpload hooks up the usage and hint
 * callbacks before it parses, since a failed parse already needs them. The flag set and its record
 * share one heap object, which the returned printer keeps alive.
 */
#include "app/options.h"

#include <memory>
#include <utility>

#include "app/flag_hints.h"
#include "app/internal.h"
#include "build_settings.h"

namespace valmor::app {

base::EnvMap envMap(const std::vector<std::string>& env) { return base::MakeEnvMap(env); }

// opts must outlive any parse of flags, as the set writes through pointers to its fields. The
// tests call this with a scratch record to get the flag names or the defaults.
void defineFlags(base::FlagSet& flags, options& opts) {
  flags.StringVar(&opts.format, "format", "auto",
                  "формат отчёта: junit, allure или auto (по содержимому каталога)");
  flags.StringVar(&opts.run, "run", "",
                  "имя прогона (по умолчанию — из переменных CI или имени каталога)");
  flags.StringVar(&opts.environment, "env", "", "окружение: prod, stage, test, dev, local");
  flags.StringVar(&opts.platform, "platform", "", "платформа: web, ios, android, desktop, api");
  flags.StringVar(&opts.build, "build", "", "сборка (до 64 символов)");
  flags.StringVar(
      &opts.ciRunID, "ci-run-id", "",
      "ключ идемпотентности: идентификатор прогона CI (по умолчанию — из окружения CI)");
  flags.Int64Var(&opts.attempt, "attempt", 0,
                 "номер перезапуска для ключа идемпотентности (по умолчанию — из окружения CI)");
  flags.BoolVar(&opts.noCI, "no-ci", false, "не читать переменные CI: без ключа идемпотентности");
  flags.StringVar(
      &opts.url, "url", "",
      std::string("адрес API (по умолчанию VALMOR_URL или ") + settings::kDefaultURL + ")");
  flags.DurationVar(&opts.timeout, "timeout", base::Duration{2 * base::Duration::kMinute},
                    "таймаут одной попытки");
  flags.Int64Var(&opts.retries, "retries", 3, "число повторов при сетевой ошибке или 5xx");
  flags.BoolVar(&opts.jsonOut, "json", false, "печатать в stdout ответ сервера как есть (JSON)");
  flags.BoolVar(&opts.strict, "strict", false,
                "выходить с кодом 3, если часть тестов не сматчилась на кейсы");
  flags.BoolVar(&opts.quiet, "quiet", false, "не печатать ход отправки (ошибки и итог — всегда)");
  flags.BoolVar(&opts.dryRun, "dry-run", false,
                "проверить отчёт и показать запрос, ничего не отправляя (токен не нужен)");
  flags.BoolVar(&opts.debug, "debug", false,
                "подробности обмена с сервером в stderr, строки с [debug] (или VALMOR_DEBUG=1)");
  flags.StringVar(&opts.bodyOut, "body-out", "",
                  "с -dry-run: сохранить тело запроса в этот файл (целиком или никак)");
}

namespace {

// Writes the heading line and the flag listing to the flag set's output.
void printUsage(const base::FlagSet& flags) {
  flags.output() << "Использование: valmor-cli upload [флаги] <путь>...\n";
  flags.PrintDefaults();
}

// The flag set together with the record its flags are bound to, so that the
// usage printer handed out after the parse never refers to a record that is
// gone.
struct UploadFlags {
  // opts is declared before flags, so it is built first and destroyed last, and the bound pointers
  // stay good for the set's whole life.
  explicit UploadFlags(std::ostream& err) : flags("upload", err) {}
  options opts;
  base::FlagSet flags;
};

}  // namespace

base::Result<ParsedUpload> parseUpload(const std::vector<std::string>& args, std::ostream& err) {
  auto state = std::make_shared<UploadFlags>(err);
  defineFlags(state->flags, state->opts);
  // The callbacks are stored in the flag set, so they capture a plain pointer: a shared_ptr to
  // state here would make the set own itself and never be freed.
  const base::FlagSet* flags = &state->flags;
  state->flags.SetUsage([flags] { printUsage(*flags); });
  state->flags.SetHint(
      [flags](const base::FlagSet::Failure& failure) { return flagHint(*flags, failure); });

  base::Result<std::vector<std::string>> rest = state->flags.Parse(args);
  if (!rest) return rest.error();
  // opts is copied out and the paths are moved. This closure may hold state, as it is stored
  // outside the set; err must still exist whenever it is called.
  return ParsedUpload{state->opts, std::move(*rest), [state] { state->flags.Usage(); }};
}

}  // namespace valmor::app

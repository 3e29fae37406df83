#include "app/upload.h"

#include <ctime>
#include <memory>

#include "app/options.h"
#include "app/report_error.h"
#include "app/run_name.h"
#include "base/context.h"
#include "base/format.h"
#include "base/http.h"
#include "base/quote.h"
#include "base/signal_watch.h"
#include "base/unicode.h"
#include "base/url.h"
#include "build_settings.h"
#include "ci/ci.h"
#include "client/client.h"
#include "report/report.h"

namespace valmor::app {

namespace {

constexpr size_t kMaxRunNameChars = 160;

// Writes one line to a stream in one write, so that lines from the retry
// notices and the progress never interleave mid-line.
void WriteLine(std::ostream& stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

// Refuses: the message and a newline on err, exit code 2.
int refuse(std::ostream& err, std::string_view message) {
  WriteLine(err, message);
  return 2;
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string_view trimmed = base::TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string();
}

std::string from(const options& opts, const ci::CIInfo& info) {
  if (!opts.ciRunID.empty()) return std::string();
  if (info.Provider.empty()) return std::string();
  return " (" + info.Provider + ")";
}

int upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::ostream& out, std::ostream& err, std::string_view version) {
  const base::EnvMap environment = envMap(env);
  base::Result<ParsedUpload> parsed = parseUpload(args, err);
  if (!parsed) return 2;  // the parser has printed its message and the usage
  const options& opts = parsed->opts;
  const std::vector<std::string>& paths = parsed->paths;

  if (paths.empty()) {
    WriteLine(err, "ошибка: укажите путь к отчёту (файл JUnit XML или каталог allure-results)");
    parsed->usage();
    return 2;
  }

  auto lookup = [&](const char* name) -> std::string_view {
    auto it = environment.find(name);
    return it == environment.end() ? std::string_view() : base::TrimSpace(it->second);
  };
  const std::string token(lookup("VALMOR_TOKEN"));
  if (token.empty()) {
    return refuse(err,
                  "ошибка: не задан VALMOR_TOKEN — токен приёма проекта (кабинет: Настройки → "
                  "Интеграции → CI / автотесты)");
  }
  if (!token.starts_with(settings::kIngestTokenPrefix)) {
    return refuse(err, base::Sprintf("ошибка: VALMOR_TOKEN не похож на токен приёма — он "
                                     "начинается с %s (личные токены %s и JWT сюда не подходят)",
                                     settings::kIngestTokenPrefix, settings::kPersonalTokenPrefix));
  }

  std::string baseURL = opts.url;
  if (baseURL.empty()) baseURL = std::string(lookup("VALMOR_URL"));
  if (baseURL.empty()) baseURL = settings::kDefaultURL;

  std::ostream& progress = opts.jsonOut ? err : out;
  auto say = [&](std::string_view format, auto&&... values) {
    if (!opts.quiet) WriteLine(progress, base::Sprintf(format, values...));
  };

  base::Result<report::Body> collected = report::Collect(report::Format(opts.format), paths);
  if (!collected) {
    // The message names report files, and a file name may hold a line
    // break: escaped, it cannot start a line of its own in the CI log.
    WriteLine(err, base::Sprintf("ошибка: %s", base::EscapeControls(collected.error().Text())));
    return 2;
  }
  const report::Body& body = *collected;

  const ci::CIInfo info = opts.noCI ? ci::CIInfo() : ci::Detect(env);

  client::RunMeta meta;
  meta.Name = opts.run;
  meta.Environment = opts.environment;
  meta.Platform = opts.platform;
  meta.Build = opts.build;
  meta.CIRunID = firstNonEmpty({opts.ciRunID, info.RunID});
  meta.Attempt = opts.attempt != 0 ? opts.attempt : info.Attempt;

  if (meta.Attempt != 0 && meta.CIRunID.empty()) {
    return refuse(err,
                  "ошибка: --attempt без --ci-run-id — номер перезапуска сам по себе не адресует "
                  "прогон CI");
  }
  if (meta.Name.empty()) {
    meta.Name = firstNonEmpty({info.RunName, defaultRunName(paths)});
  }
  if (base::RuneCount(meta.Name) > kMaxRunNameChars) {
    return refuse(err, "ошибка: имя прогона длиннее 160 символов");
  }

  say("valmor-cli %s: отчёт %s, файлов %d, результатов %d → %s", version, body.Format.str(),
      body.Files.size(), body.Results, base::url::Redacted(baseURL));
  if (!meta.CIRunID.empty() && meta.Attempt > 0) {
    say("прогон «%s», ключ идемпотентности %s / попытка %d%s", meta.Name, meta.CIRunID,
        meta.Attempt, from(opts, info));
  } else if (!meta.CIRunID.empty()) {
    say("прогон «%s», ключ идемпотентности %s%s", meta.Name, meta.CIRunID, from(opts, info));
  } else {
    say("прогон «%s», без ключа идемпотентности: повтор загрузки создаст второй прогон", meta.Name);
  }

  client::Client c;
  c.BaseURL = baseURL;
  c.Token = token;
  c.HTTP = std::make_shared<base::http::Client>(
      base::http::OptionsFromEnvironment(opts.timeout, environment));
  if (const base::Error& broken = c.HTTP->setup_error()) {
    return refuse(err, base::Sprintf("ошибка: %v", broken));
  }
  c.Retries = opts.retries;
  c.Backoff = base::Duration::Seconds(1);
  c.UserAgent = "valmor-cli/" + std::string(version);
  c.Log = [&err](std::string_view format, std::span<const base::Arg> values) {
    WriteLine(err, base::Format(format, values));
  };

  base::Context ctx;
  base::SignalWatch watch([&ctx] { ctx.Cancel(); });

  const std::string contentType(body.Format.ContentType());
  auto sent = c.Upload(ctx, body.Format.str(), contentType, body.Bytes, meta);
  if (!sent) return reportError(sent.error(), err);
  const client::Response& answer = **sent;

  if (opts.jsonOut) {
    WriteLine(out, base::TrimSpace(answer.Raw));
  }
  if (answer.Idempotency == "replayed") {
    say("⚠ отчёт уже был принят раньше под этим ключом — новых записей нет, ниже прогон первой "
        "отправки");
  }
  say("→ прогон «%s»: %d пройдено · %d упало · %d пропущено (сматчено %d, схлопнуто %d)",
      answer.Name, answer.Counters.Passed, answer.Counters.Failed, answer.Counters.Skipped,
      answer.Matched, answer.Collapsed);
  if (answer.UnmatchedTotal > 0) {
    // Names, keys and reasons come from the service and may hold line
    // breaks or terminal codes: escaped, each stays within its line.
    say("⚠ не сматчено на кейсы %d — НЕ записаны: %s", answer.UnmatchedTotal,
        base::EscapeControls(reasons(answer.Unmatched)));
    for (const client::Unmatched& u : answer.Unmatched) {
      say("    %s —%s %s", base::EscapeControls(u.Name),
          u.CaseKey ? " " + base::EscapeControls(*u.CaseKey) : std::string(),
          base::EscapeControls(u.Reason));
    }
    const int64_t listed = static_cast<int64_t>(answer.Unmatched.size());
    if (answer.UnmatchedTotal > listed) say("    … и ещё %d", answer.UnmatchedTotal - listed);
  }

  const std::string urlLine = base::Sprintf("→ %s", answer.URL);
  if (!opts.jsonOut) {
    WriteLine(out, urlLine);
  } else if (!opts.quiet) {
    WriteLine(err, urlLine);
  }

  if (opts.strict && answer.UnmatchedTotal > 0) {
    WriteLine(err, base::Sprintf("--strict: %d тест(ов) не легли в прогон — код выхода %d",
                                 answer.UnmatchedTotal, 3));
    return 3;
  }
  return 0;
}

}  // namespace valmor::app

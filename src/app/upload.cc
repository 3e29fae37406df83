#include "app/upload.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "app/debug.h"
#include "app/dry_run.h"
#include "app/flag_hints.h"
#include "app/internal.h"
#include "app/options.h"
#include "app/output.h"
#include "app/outside_text.h"
#include "app/report_error.h"
#include "app/run_name.h"
#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "build_settings.h"
#include "ci/ci.h"
#include "client/client.h"
#include "net/http.h"
#include "report/report.h"
#include "sys/signal_watch.h"
#include "text/url.h"

namespace valmor::app {

namespace {

constexpr size_t kMaxRunNameChars = 160;

// Refuses: the message and a newline on err.
ExitCode refuse(std::ostream& err, std::string_view message) {
  writeLine(err, message);
  return ExitCode::kRefused;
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

namespace {

// Progress lines: on stdout, or on stderr under -json (stdout then carries
// the answer alone); none under -quiet.
class Progress {
 public:
  Progress(const options& opts, std::ostream& out, std::ostream& err)
      : stream_(opts.jsonOut ? err : out), quiet_(opts.quiet) {}

  template <class... Values>
  void operator()(std::string_view format, const Values&... values) const {
    if (!quiet_) writeLine(stream_, base::Sprintf(format, values...));
  }

 private:
  std::ostream& stream_;
  bool quiet_;
};

// A variable of env, trimmed; empty when unset.
std::string_view lookup(const base::EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string_view() : base::TrimSpace(it->second);
}

// The ingest token from the environment, or the refusal to print.
base::Result<std::string> ingestToken(const base::EnvMap& env) {
  std::string token(lookup(env, "VALMOR_TOKEN"));
  if (token.empty()) {
    return base::NewError(
        "ошибка: не задан VALMOR_TOKEN — токен приёма проекта (кабинет: Настройки → "
        "Интеграции → CI / автотесты)");
  }
  if (!token.starts_with(settings::kIngestTokenPrefix)) {
    return base::Errorf(
        "ошибка: VALMOR_TOKEN не похож на токен приёма — он начинается с %s (личные токены %s "
        "и JWT сюда не подходят)",
        settings::kIngestTokenPrefix, settings::kPersonalTokenPrefix);
  }
  return token;
}

// The run's metadata from the flags, then CI detection, then the defaults;
// or the refusal to print.
base::Result<client::RunMeta> resolveRunMeta(const options& opts, const ci::CIInfo& info,
                                             const std::vector<std::string>& paths) {
  client::RunMeta meta;
  meta.Name = opts.run;
  meta.Environment = opts.environment;
  meta.Platform = opts.platform;
  meta.Build = opts.build;
  meta.CIRunID = firstNonEmpty({opts.ciRunID, info.RunID});
  meta.Attempt = opts.attempt != 0 ? opts.attempt : info.Attempt;
  if (meta.Attempt != 0 && meta.CIRunID.empty()) {
    return base::NewError(
        "ошибка: --attempt без --ci-run-id — номер перезапуска сам по себе не адресует прогон CI");
  }
  if (meta.Name.empty()) meta.Name = firstNonEmpty({info.RunName, defaultRunName(paths)});
  if (base::RuneCount(meta.Name) > kMaxRunNameChars) {
    return base::NewError("ошибка: имя прогона длиннее 160 символов");
  }
  return meta;
}

// Progress line 2: the run's name and its idempotency key, if any.
void sayRun(const Progress& say, const client::RunMeta& meta, const options& opts,
            const ci::CIInfo& info, const OutsideText& outside) {
  // The name and the key come from flags or the CI's variables.
  const std::string name = outside(meta.Name), key = outside(meta.CIRunID);
  if (!meta.CIRunID.empty() && meta.Attempt > 0) {
    say("прогон «%s», ключ идемпотентности %s / попытка %d%s", name, key, meta.Attempt,
        from(opts, info));
  } else if (!meta.CIRunID.empty()) {
    say("прогон «%s», ключ идемпотентности %s%s", name, key, from(opts, info));
  } else {
    say("прогон «%s», без ключа идемпотентности: повтор загрузки создаст второй прогон", name);
  }
}

// The ingest client with its HTTP client, or the refusal to print when
// libcurl cannot do what the upload needs. Retry notices go to err.
base::Result<client::Client> newClient(const options& opts, const std::string& base_url,
                                       const std::string& token, const base::EnvMap& env,
                                       std::string_view version, std::ostream& err,
                                       const OutsideText& outside, const DebugFunc& debug) {
  client::Client c;
  c.BaseURL = base_url;
  c.Token = token;
  net::http::Options http = net::http::OptionsFromEnvironment(opts.timeout, env);
  http.trace = debug;
  c.HTTP = std::make_shared<net::http::Client>(std::move(http));
  if (const base::Error& broken = c.HTTP->setup_error()) {
    return base::Errorf("ошибка: %s", outside(broken.Text()));
  }
  if (const base::Error refused = c.HTTP->TLSError(base_url)) {
    return base::Errorf("ошибка: %s", outside(refused.Text()));
  }
  c.Retries = opts.retries;
  c.Backoff = base::Duration::Seconds(1);
  c.UserAgent = "valmor-cli/" + std::string(version);
  // The notice quotes the last failure: a server's page, libcurl's words.
  c.Log = [&err, &outside](std::string_view format, std::span<const base::Arg> values) {
    writeLine(err, outside(base::Format(format, values)));
  };
  return c;
}

// What the service did with the report, the run's URL, and the exit code.
ExitCode printSummary(const options& opts, const client::Response& answer, const Progress& say,
                 std::ostream& out, std::ostream& err, const OutsideText& outside) {
  if (opts.jsonOut) writeLine(out, base::TrimSpace(answer.Raw));
  if (answer.Idempotency == "replayed") {
    say("⚠ отчёт уже был принят раньше под этим ключом — новых записей нет, ниже прогон первой "
        "отправки");
  }
  // Every text of the answer is the service's: escaped, each stays within
  // its line.
  say("→ прогон «%s»: %d пройдено · %d упало · %d пропущено (сматчено %d, схлопнуто %d)",
      outside(answer.Name), answer.Counters.Passed, answer.Counters.Failed, answer.Counters.Skipped,
      answer.Matched, answer.Collapsed);
  if (answer.UnmatchedTotal > 0) {
    say("⚠ не сматчено на кейсы %d — НЕ записаны: %s", answer.UnmatchedTotal,
        outside(reasons(answer.Unmatched)));
    for (const client::Unmatched& u : answer.Unmatched) {
      say("    %s —%s %s", outside(u.Name), u.CaseKey ? " " + outside(*u.CaseKey) : std::string(),
          outside(u.Reason));
    }
    const int64_t listed = static_cast<int64_t>(answer.Unmatched.size());
    if (answer.UnmatchedTotal > listed) say("    … и ещё %d", answer.UnmatchedTotal - listed);
  }

  // The run's URL is shown even under -quiet, unless stdout is the answer's.
  const std::string url_line = base::Sprintf("→ %s", outside(answer.URL));
  if (!opts.jsonOut) {
    writeLine(out, url_line);
  } else if (!opts.quiet) {
    writeLine(err, url_line);
  }

  if (opts.strict && answer.UnmatchedTotal > 0) {
    writeLine(err, base::Sprintf("--strict: %d тест(ов) не легли в прогон — код выхода %d",
                                 answer.UnmatchedTotal, static_cast<int>(ExitCode::kUnmatched)));
    return ExitCode::kUnmatched;
  }
  return ExitCode::kOK;
}

}  // namespace

ExitCode upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
                std::ostream& out, std::ostream& err, std::string_view version) {
  const base::EnvMap environment = envMap(env);
  base::Result<ParsedUpload> parsed = parseUpload(args, err);
  if (!parsed) return ExitCode::kRefused;  // the parser has printed its message and the usage
  const options& opts = parsed->opts;
  const std::vector<std::string>& paths = parsed->paths;

  // The checks come in this order, and nothing reaches the progress stream
  // before they all pass.
  if (paths.empty()) {
    writeLine(err, "ошибка: укажите путь к отчёту (файл JUnit XML или каталог allure-results)");
    parsed->usage();
    return ExitCode::kRefused;
  }
  if (!opts.bodyOut.empty() && !opts.dryRun) {
    return refuse(err,
                  "ошибка: -body-out сохраняет тело только пробного прогона: добавьте -dry-run");
  }
  // A dry run sends nothing and needs no token; one that is given is
  // checked all the same, so that the dry run fails where the upload would.
  std::string token;
  if (!opts.dryRun || !lookup(environment, "VALMOR_TOKEN").empty()) {
    base::Result<std::string> checked = ingestToken(environment);
    if (!checked) return refuse(err, checked.error().Text());
    token = std::move(*checked);
  }
  std::string base_url(opts.url);
  if (base_url.empty()) base_url = lookup(environment, "VALMOR_URL");
  if (base_url.empty()) base_url = settings::kDefaultURL;
  const OutsideText outside = OutsideText::ForRun(base_url, environment);

  const DebugFunc debug = debugAsked(opts, environment) ? debugLines(err, outside) : nullptr;
  const auto collecting = std::chrono::steady_clock::now();
  base::Result<report::Body> collected = report::Collect(report::Format(opts.format), paths);
  if (debug) debug(collectionLine(std::chrono::steady_clock::now() - collecting, collected));
  if (!collected) {
    // The message names report files, and a file name may hold a line
    // break: escaped, it cannot start a line of its own in the CI log.
    writeLine(err, base::Sprintf("ошибка: %s", outside(collected.error().Text())));
    if (const std::string flag = misplacedFlag(paths); !flag.empty()) {
      writeLine(err, base::Sprintf("  флаги ставятся перед путями: valmor-cli upload %s <путь>...",
                                   outside(flag)));
    }
    return ExitCode::kRefused;
  }
  const report::Body& body = *collected;
  const ci::CIInfo info = opts.noCI ? ci::CIInfo() : ci::Detect(env);
  base::Result<client::RunMeta> meta = resolveRunMeta(opts, info, paths);
  if (!meta) return refuse(err, meta.error().Text());

  const Progress say(opts, out, err);
  say("valmor-cli %s: отчёт %s, файлов %d, результатов %d → %s", version, body.Format.str(),
      body.Files.size(), body.Results, outside(text::url::Redacted(base_url)));
  sayRun(say, *meta, opts, info, outside);

  base::Result<client::Client> c =
      newClient(opts, base_url, token, environment, version, err, outside, debug);
  if (!c) return refuse(err, c.error().Text());
  if (opts.dryRun) return dryRun(opts, *c, body, *meta, out, err, outside);
  base::Context ctx;
  sys::SignalWatch watch([&ctx] { ctx.Cancel(); });
  const std::string content_type(body.Format.ContentType());
  auto sent = c->Upload(ctx, body.Format.str(), content_type, body.Bytes, *meta);
  if (!sent) {
    return reportError(sent.error(), err, outside, base_url == settings::kDefaultURL);
  }
  return printSummary(opts, **sent, say, out, err, outside);
}

}  // namespace valmor::app

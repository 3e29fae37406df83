/*
 * Pins down what parseUpload accepts, what it refuses and the exact text it prints. Records are
 * compared through Render, and the expected record starts from the defaults that defineFlags sets.
 * Failures are driven through upload, so that the exit code and the empty standard output are
 * checked along with the message. The last tests cover the lifetime of the usage printer, large or
 * odd arguments and the environment map.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/internal.h"
#include "app/upload.h"
#include "build_settings.h"

namespace valmor::app {
namespace {

using Args = std::vector<std::string>;

// The flags are listed by name, not in the order defineFlags adds them. Only defaults other than
// zero, false or empty are shown: "auto", 3 and 2m0s. A new or reworded flag must be changed here
// as well, since the text is compared whole.
const std::string& ExpectedUsage() {
  static const std::string usage =
      std::string("Использование: valmor-cli upload [флаги] <путь>...\n") +
      "  -attempt int\n"
      "    \tномер перезапуска для ключа идемпотентности (по умолчанию — из окружения CI)\n"
      "  -body-out string\n"
      "    \tс -dry-run: сохранить тело запроса в этот файл (целиком или никак)\n"
      "  -build string\n"
      "    \tсборка (до 64 символов)\n"
      "  -ci-run-id string\n"
      "    \tключ идемпотентности: идентификатор прогона CI (по умолчанию — из окружения CI)\n"
      "  -debug\n"
      "    \tподробности обмена с сервером в stderr, строки с [debug] (или VALMOR_DEBUG=1)\n"
      "  -dry-run\n"
      "    \tпроверить отчёт и показать запрос, ничего не отправляя (токен не нужен)\n"
      "  -env string\n"
      "    \tокружение: prod, stage, test, dev, local\n"
      "  -format string\n"
      "    \tформат отчёта: junit, allure или auto (по содержимому каталога) (default \"auto\")\n"
      "  -json\n"
      "    \tпечатать в stdout ответ сервера как есть (JSON)\n"
      "  -no-ci\n"
      "    \tне читать переменные CI: без ключа идемпотентности\n"
      "  -platform string\n"
      "    \tплатформа: web, ios, android, desktop, api\n"
      "  -quiet\n"
      "    \tне печатать ход отправки (ошибки и итог — всегда)\n"
      "  -retries int\n"
      "    \tчисло повторов при сетевой ошибке или 5xx (default 3)\n"
      "  -run string\n"
      "    \tимя прогона (по умолчанию — из переменных CI или имени каталога)\n"
      "  -strict\n"
      "    \tвыходить с кодом 3, если часть тестов не сматчилась на кейсы\n"
      "  -timeout duration\n"
      "    \tтаймаут одной попытки (default 2m0s)\n"
      "  -url string\n"
      "    \tадрес API (по умолчанию VALMOR_URL или " +
      settings::kDefaultURL + ")\n";
  return usage;
}

// Every field in one line, so that a case states its whole outcome.
std::string Render(const options& o) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // A field added to options must be added here too, or the comparisons can't see it.
  return "format=" + o.format + " run=" + o.run + " env=" + o.environment +
         " platform=" + o.platform + " build=" + o.build + " ci-run-id=" + o.ciRunID +
         " attempt=" + std::to_string(o.attempt) + " no-ci=" + b(o.noCI) + " url=" + o.url +
         " timeout=" + o.timeout.String() + " retries=" + std::to_string(o.retries) +
         " json=" + b(o.jsonOut) + " strict=" + b(o.strict) + " quiet=" + b(o.quiet) +
         " dry-run=" + b(o.dryRun) + " body-out=" + o.bodyOut + " debug=" + b(o.debug);
}

TEST(ParseUpload, Defaults) {
  std::ostringstream err;
  base::Result<ParsedUpload> parsed = parseUpload({}, err);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->paths.empty());
  EXPECT_EQ(Render(parsed->opts),
            "format=auto run= env= platform= build= ci-run-id= attempt=0 no-ci=false url= "
            "timeout=2m0s retries=3 json=false strict=false quiet=false dry-run=false body-out= "
            "debug=false");
  EXPECT_EQ(err.str(), "");
}

TEST(ParseUpload, Accepts) {
  // Parsing stops at the first argument that isn't a flag, so in {"./r", "-json"} both are paths.
  // A lone "-" also stops it and is kept, while "--" stops it and is dropped. A boolean takes a
  // value only after "=", which leaves the "false" after -no-ci as a path. Other flags take the
  // next argument even if it begins with a dash, as -format does with "-json". Integers follow
  // their prefix: 010 is octal, 8, and 0x10 is 16. A repeated flag keeps its last value.
  const struct {
    Args args;
    void (*change)(options&);  // from the defaults to the expected record
    Args paths;
  } cases[] = {
      {{"./r"}, [](options&) {}, {"./r"}},
      {{"./r", "-json"}, [](options&) {}, {"./r", "-json"}},
      {{"--", "-dir"}, [](options&) {}, {"-dir"}},
      {{"-", "-json"}, [](options&) {}, {"-", "-json"}},
      {{"-no-ci", "false", "./r"}, [](options& o) { o.noCI = true; }, {"false", "./r"}},
      {{"-retries", "010"}, [](options& o) { o.retries = 8; }, {}},
      {{"-retries", "0x10"}, [](options& o) { o.retries = 16; }, {}},
      {{"-retries=0"}, [](options& o) { o.retries = 0; }, {}},
      {{"-attempt", "-2"}, [](options& o) { o.attempt = -2; }, {}},
      {{"-timeout", "90s"}, [](options& o) { o.timeout = base::Duration::Seconds(90); }, {}},
      {{"-timeout=0"}, [](options& o) { o.timeout = base::Duration{}; }, {}},
      {{"-format", "-json", "./r"}, [](options& o) { o.format = "-json"; }, {"./r"}},
      {{"-run=a=b"}, [](options& o) { o.run = "a=b"; }, {}},
      {{"--dry-run", "-body-out", "b.xml", "r"},
       [](options& o) {
         o.dryRun = true;
         o.bodyOut = "b.xml";
       },
       {"r"}},
      {{"-debug", "r"}, [](options& o) { o.debug = true; }, {"r"}},
      {{"--debug=false", "r"}, [](options&) {}, {"r"}},
      {{"-run="}, [](options& o) { o.run = ""; }, {}},
      {{"-run", "x", "--run", "y"}, [](options& o) { o.run = "y"; }, {}},
      {{"--json", "-strict", "--quiet=true", "-no-ci=1", "a", "b"},
       [](options& o) { o.jsonOut = o.strict = o.quiet = o.noCI = true; },
       {"a", "b"}},
      {{"-format", "junit", "-env", "stage", "-platform", "api", "-build", "42", "-ci-run-id",
        "r-1", "-url", "http://127.0.0.1:1", "--", "p"},
       [](options& o) {
         o.format = "junit";
         o.environment = "stage";
         o.platform = "api";
         o.build = "42";
         o.ciRunID = "r-1";
         o.url = "http://127.0.0.1:1";
       },
       {"p"}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream err;
    base::Result<ParsedUpload> parsed = parseUpload(c.args, err);
    ASSERT_TRUE(parsed.ok()) << label << ": " << err.str();
    options want;
    // Defining the flags on a second set fills want with the defaults; change then applies just
    // what the case is meant to set.
    std::ostringstream scratch;
    base::FlagSet defaults("upload", scratch);
    defineFlags(defaults, want);
    c.change(want);
    EXPECT_EQ(Render(parsed->opts), Render(want)) << label;
    EXPECT_EQ(parsed->paths, c.paths) << label;
    EXPECT_EQ(err.str(), "") << label;
  }
}

// Through upload: nothing on standard output, the message (with a hint
// under it where one helps) and the usage on standard error, exit code 2.
TEST(ParseUpload, FailuresPrintMessageAndUsage) {
  // 90 lacks a unit and 1d has one the parser doesn't know, so both draw this hint. A plain 0
  // needs no unit and is accepted above.
  const std::string kDurationHint =
      "  длительность пишется с единицей: 30s, 2m, 1m30s (0 — без ограничения)\n";
  // Help counts as a failure of the parse: it prints the usage with no message and ends in 2 like
  // the rest. An unknown name is shown with a single dash, so --retry=5 reports -retry.
  // 9223372036854775808 is one more than an int64 can hold, hence "out of range" rather than
  // "parse error".
  const struct {
    Args args;
    std::string message;  // the lines before the usage: the message and a hint; empty for help
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-json", "-h", "./r"}, ""},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-Json"}, "flag provided but not defined: -Json\n  может быть, -json?\n"},
      {{"-evn", "stage"}, "flag provided but not defined: -evn\n  может быть, -env?\n"},
      {{"--retry=5"}, "flag provided but not defined: -retry\n  может быть, -retries?\n"},
      {{"-token=vlmi_x"},
       "flag provided but not defined: -token\n"
       "  токен берётся только из окружения, VALMOR_TOKEN: флагом он попал бы в лог CI\n"},
      {{"---json"}, "bad flag syntax: ---json\n"},
      {{"-=json"}, "bad flag syntax: -=json\n"},
      {{"-attempt"}, "flag needs an argument: -attempt\n"},
      {{"-json", "--url"}, "flag needs an argument: -url\n"},
      {{"-timeout", "90"}, "invalid value \"90\" for flag -timeout: parse error\n" + kDurationHint},
      {{"-timeout=1d"}, "invalid value \"1d\" for flag -timeout: parse error\n" + kDurationHint},
      {{"-retries", "три"}, "invalid value \"три\" for flag -retries: parse error\n"},
      {{"-retries", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -retries: value out of range\n"},
      {{"-attempt=1_"}, "invalid value \"1_\" for flag -attempt: parse error\n"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error\n"},
      {{"-quiet="}, "invalid boolean value \"\" for -quiet: parse error\n"},
      {{"-x\x1b\xff"}, "flag provided but not defined: -x\x1b\xff\n"},
      {{"-run", "ok", "-attempt", "\n\xc3"},
       "invalid value \"\\n\\xc3\" for flag -attempt: parse error\n"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    std::ostringstream out, err;
    EXPECT_EQ(upload(c.args, {}, out, err, "v0.1.0"), ExitCode::kRefused) << label;
    EXPECT_EQ(out.str(), "") << label;
    EXPECT_EQ(err.str(), c.message + ExpectedUsage()) << label;
  }
}

TEST(ParseUpload, UsagePrinterOutlivesTheParse) {
  std::ostringstream err;
  base::Result<ParsedUpload> parsed = parseUpload({"-json", "p"}, err);
  ASSERT_TRUE(parsed.ok());
  // The move shows that the printer doesn't depend on where ParsedUpload lives: its closure shares
  // ownership of the heap state. err is still in scope, which the printer needs.
  ParsedUpload moved = std::move(*parsed);
  moved.usage();
  EXPECT_EQ(err.str(), ExpectedUsage());
}

TEST(ParseUpload, LargeAndOddInputs) {
  const std::string big(1 << 20, 'x');
  // 5000 pairs that each set -run; every number is consumed as a flag's value, so no paths are
  // left.
  Args many;
  for (int i = 0; i < 5000; i++) {
    many.push_back("-run");
    many.push_back(std::to_string(i));
  }
  // Behind "--" the copies of -json are paths: 10,001 arguments give 10,000 paths.
  Args many_paths(10000, "-json");
  many_paths.insert(many_paths.begin(), "--");

  // The strings with a NUL are built with a length so that the byte survives. "-run\0=x" is 7
  // bytes and names a flag "run\0", which isn't defined, so it fails; in a value or a path a NUL
  // is accepted.
  struct Case {
    Args args;
    bool ok;
    size_t paths;
  } cases[] = {
      {{"-run", big}, true, 0},
      {{"-run=" + big, big}, true, 1},
      {{"-" + big}, false, 0},
      {{"-retries", big}, false, 0},
      {{"-timeout", big}, false, 0},
      {many, true, 0},
      {many_paths, true, 10000},
      {{std::string("-\0", 2)}, false, 0},
      {{std::string("-run\0=x", 7)}, false, 0},
      {{"-run", std::string("a\0b", 3), std::string("\0", 1)}, true, 1},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    base::Result<ParsedUpload> parsed = parseUpload(c.args, err);
    // The label gives sizes only, as printing the arguments could put a mebibyte in the log;
    // args[0] is valid because no case is empty.
    ASSERT_EQ(parsed.ok(), c.ok) << c.args.size() << " args, first " << c.args[0].size()
                                 << " bytes";
    if (c.ok) {
      EXPECT_EQ(parsed->paths.size(), c.paths);
    }
  }
}

TEST(EnvMap, Entries) {
  // The first "=" splits an entry, so "A=b=c" gives A the value "b=c", and "B=" stays with an
  // empty value. Names are case-sensitive, and spaces around names and values are kept. A bare
  // "VALMOR_TOKEN" has no "=", so it is dropped and doesn't wipe the value set before it.
  const struct {
    Args env;
    base::EnvMap want;
  } cases[] = {
      {{}, {}},
      {{"A=b"}, {{"A", "b"}}},
      {{"NOEQUALS", "=x", "==", "A=b=c", "B="}, {{"A", "b=c"}, {"B", ""}}},
      {{"A=b", "a=c", "A=d"}, {{"A", "d"}, {"a", "c"}}},
      {{" A = b ", "T=\t"}, {{" A ", " b "}, {"T", "\t"}}},
      {{"VALMOR_TOKEN=vlmi_1", "VALMOR_TOKEN"}, {{"VALMOR_TOKEN", "vlmi_1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envMap(c.env), c.want) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace valmor::app

/*
 * Checks the command line through Main, with string streams in place of the process's own, so that
 * exit code, standard output and standard error can each be compared. The expected help is written
 * out a second time here rather than taken from helpText, and the dispatch cases reuse it for
 * refusals. Further tests cover the arguments handed to upload, very long input and streams that
 * reject writes.
 */
#include "app/main.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/help.h"
#include "base/unicode.h"
#include "build_settings.h"

namespace valmor::app {
namespace {

using Args = std::vector<std::string>;

std::string Spaces(int n) { return std::string(n, ' '); }

// The help text as its lines read, spaces counted out.
std::string ExpectedHelp() {
  // Spaces(n) makes the padding countable: "  valmor-cli version" is 20 characters, so 22 spaces
  // bring its description to column 42.
  const std::string lines[] = {
      "valmor-cli — отправка отчётов автотестов в Valmor из CI",
      "",
      "Использование:",
      "  valmor-cli upload [флаги] <путь>..." + Spaces(5) + "отправить отчёт (файл или каталог)",
      "  valmor-cli version" + Spaces(22) + "версия утилиты",
      "  valmor-cli help" + Spaces(25) + "эта справка",
      "",
      "Окружение:",
      "  VALMOR_TOKEN" + Spaces(3) + "токен приёма проекта (" + settings::kIngestTokenPrefix +
          "…) — только из окружения,",
      Spaces(17) + "флагом не передаётся, чтобы не светиться в логе CI",
      "  VALMOR_URL" + Spaces(5) + "адрес API, по умолчанию " + settings::kDefaultURL,
      "",
      "Коды выхода: 0 принят · 1 не дошёл (сеть, 5xx) · 2 ошибка данных (файлы, 4xx)",
      Spaces(13) + "3 приняты не все тесты (только с --strict)",
      "",
      "Пример (.gitlab-ci.yml):",
      "  valmor-cli upload --run \"$CI_PROJECT_NAME regress\" ./reports",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Help, TextAndColumns) {
  const std::string help = helpText();
  ASSERT_EQ(help, ExpectedHelp());

  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // An ASSERT, since column indexes lines without a bounds check.
  ASSERT_EQ(lines.size(), 17u);
  // Columns are characters: where each description starts, by line number.
  auto column = [&](int number, const std::string& text) {
    const std::string& line = lines[number - 1];
    size_t at = line.find(text);
    return at == std::string::npos ? -1 : static_cast<int>(base::RuneCount(line.substr(0, at)));
  };
  EXPECT_EQ(column(4, "отправить"), 42);
  EXPECT_EQ(column(5, "версия"), 42);
  EXPECT_EQ(column(6, "эта"), 42);
  EXPECT_EQ(column(9, "токен"), 17);
  EXPECT_EQ(column(10, "флагом"), 17);
  EXPECT_EQ(column(11, "адрес"), 17);
  EXPECT_EQ(column(14, "3"), column(13, "0"));
}

TEST(Main, Dispatch) {
  const std::string help = ExpectedHelp();
  auto unknown = [&](const std::string& shown) {
    return "неизвестная команда " + shown + "\n\n" + help;
  };
  // Matching is exact: case, a leading space and the number of dashes matter, so "-help" and
  // "Help" are refused though "--help" is taken. Arguments after a help or version command are
  // ignored. The string with a NUL is given its length, 7, as a plain literal would stop at "up".
  const struct {
    Args args;
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {{}, "", help, 2},
      {{"help"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--help", "extra", "-x"}, help, "", 0},
      {{"version"}, "valmor-cli v9.8.7-test\n", "", 0},
      {{"-v"}, "valmor-cli v9.8.7-test\n", "", 0},
      {{"--version", "upload", "-x"}, "valmor-cli v9.8.7-test\n", "", 0},
      {{"-help"}, "", unknown("\"-help\""), 2},
      {{"--h"}, "", unknown("\"--h\""), 2},
      {{"-version"}, "", unknown("\"-version\""), 2},
      {{"Help"}, "", unknown("\"Help\""), 2},
      {{"UPLOAD"}, "", unknown("\"UPLOAD\""), 2},
      {{" help"}, "", unknown("\" help\""), 2},
      {{""}, "", unknown("\"\""), 2},
      {{"отправь"}, "", unknown("\"отправь\""), 2},
      {{"a\nb\t\x1b[0m"}, "", unknown("\"a\\nb\\t\\x1b[0m\""), 2},
      {{"\xff\xfe", "help"}, "", unknown("\"\\xff\\xfe\""), 2},
      {{std::string("up\0load", 7)}, "", unknown("\"up\\x00load\""), 2},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int code = Main(c.args, {}, out, err, "v9.8.7-test");
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(code, c.code) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.err) << label;
  }
}

// Main hands upload the rest of the arguments; the parse phase shows it.
TEST(Main, UploadGetsTheRestOfTheArguments) {
  // upload -h ends in 2 with the usage on err, unlike the top-level -h. In {"upload", "upload",
  // "-x"} the second word is a path, which ends flag parsing, so -x draws no flag error and the
  // failure comes from a later step.
  const struct {
    Args args;
    std::string err_prefix;
  } cases[] = {
      {{"upload", "-nope"}, "flag provided but not defined: -nope\nИспользование: valmor-cli"},
      {{"upload", "-h"}, "Использование: valmor-cli upload [флаги] <путь>...\n  -attempt int\n"},
      {{"upload", "upload", "-x"}, "ошибка: "},
      {{"upload"}, "ошибка: "},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int code = Main(c.args, {"VALMOR_TOKEN=x"}, out, err, "v0.1.0");
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(code, 2) << label;
    EXPECT_EQ(out.str(), "") << label;
    EXPECT_EQ(err.str().substr(0, c.err_prefix.size()), c.err_prefix) << label;
  }
}

TEST(Main, LargeArgumentLists) {
  // 2^20 bytes of 0x01, each printed as \x01, make 4,194,304 characters; the expected size adds
  // two quotes and the two line feeds before the help.
  const std::string big(1 << 20, '\x01');
  const struct {
    Args args;
    int code;
    size_t err_size;
  } cases[] = {
      // Each control byte is escaped to four characters.
      {{big},
       2,
       std::string("неизвестная команда ").size() + 4 * big.size() + 2 + 2 + ExpectedHelp().size()},
      {Args(10000, "version"), 0, 0},
      {Args(10000, "help"), 0, 0},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, {}, out, err, "v0.1.0"), c.code);
    EXPECT_EQ(err.str().size(), c.err_size);
  }
}

TEST(Main, WriteFailuresKeepTheExitCode) {
  const struct {
    Args args;
    int code;
  } cases[] = {{{}, 2}, {{"help"}, 0}, {{"version"}, 0}, {{"what"}, 2}, {{"upload", "-x"}, 2}};
  for (const auto& c : cases) {
    // Streams don't throw by default, so a failed write only sets the error state and Main runs on
    // to its return.
    std::ostream out(nullptr), err(nullptr);  // no buffer: every write fails
    EXPECT_EQ(Main(c.args, {}, out, err, "v0.1.0"), c.code);
  }
}

}  // namespace
}  // namespace valmor::app

#include "app/upload.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/options.h"

namespace valmor::app {
namespace {

TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"  ", "\u00a0 77 \n", "x"}), "77");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(From, NamesTheProviderOnlyWhenTheKeyCameFromCI) {
  options opts;
  ci::CIInfo github{"GitHub Actions", "123", 2, "CI #5"};
  EXPECT_EQ(from(opts, github), " (GitHub Actions)");
  EXPECT_EQ(from(opts, ci::CIInfo{}), "");
  opts.ciRunID = " ";  // given, even if blank: not from CI
  EXPECT_EQ(from(opts, github), "");
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunUpload(std::vector<std::string> args, std::vector<std::string> env) {
  std::ostringstream out, err;
  int code = upload(args, env, out, err, "v0.1.0");
  return {code, out.str(), err.str()};
}

// Checks that fail before anything is read or sent, in the order a CI log
// needs them: path, then token, then the report itself.
TEST(Upload, RefusesBeforeCollecting) {
  const std::string noPath =
      "ошибка: укажите путь к отчёту (файл JUnit XML или каталог allure-results)\n"
      "Использование: valmor-cli upload [флаги] <путь>...\n";
  const std::string noToken =
      "ошибка: не задан VALMOR_TOKEN — токен приёма проекта (кабинет: Настройки → Интеграции → CI "
      "/ автотесты)\n";
  const std::string badToken =
      "ошибка: VALMOR_TOKEN не похож на токен приёма — он начинается с vlmi_ (личные токены vlmp_ "
      "и JWT сюда не подходят)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errPrefix;
  } cases[] = {
      {{"-json"}, {"VALMOR_TOKEN=vlmi_x"}, noPath},
      {{"/no/such/dir"}, {}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN= \t\n"}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmi_x", "VALMOR_TOKEN="}, noToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmi"}, badToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=vlmp_personal"}, badToken},
      {{"/no/such/dir"}, {"VALMOR_TOKEN=Bearer vlmi_x"}, badToken},
      {{"-no-ci", "/no/such/dir"}, {"VALMOR_TOKEN= vlmi_x\n"}, "ошибка: путь /no/such/dir: "},
  };
  for (const Case& c : cases) {
    Outcome run = RunUpload(c.args, c.env);
    EXPECT_EQ(run.code, 2) << c.errPrefix;
    EXPECT_EQ(run.out, "") << c.errPrefix;
    EXPECT_EQ(run.err.substr(0, c.errPrefix.size()), c.errPrefix);
    EXPECT_EQ(run.err.find("vlmi_x"), std::string::npos) << "the token must never be printed";
  }
}

}  // namespace
}  // namespace valmor::app

/*
 * Feeds made-up environments to Detect and compares the whole result, so a wrong label,
 * identifier, attempt or name fails the case. One table covers which rule matches and how the run
 * name is put together; another drives the attempt parser through the two rules that read an
 * attempt. The process's own environment is not used, so the results are the same inside a CI job
 * and outside one.
 */
#include "ci/ci.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ci/internal.h"

namespace valmor::ci {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of CIInfo
// and outside the unnamed one below.
void PrintTo(const CIInfo& c, std::ostream* os) {
  *os << "{" << c.Provider << " | " << c.RunID << " | " << c.Attempt << " | " << c.RunName << "}";
}

namespace {

struct Case {
  const char* name;
  std::vector<std::string> env;
  CIInfo want;
};

// Has to be defined before kCases: objects in one file are initialised in order, and the table
// copies this one.
const CIInfo kNone;

// Besides the plain match for each system, the cases pin down the order of the rules by setting
// variables of two systems at once. A blank value must act as unset: with CI_PIPELINE_ID holding
// one space, the GitLab rule is passed over and Jenkins matches. Trimming touches only the ends of
// a value, so the double space inside "Build  Test" stays.
const Case kCases[] = {
    {"empty", {}, kNone},
    {"unrelated", {"PATH=/bin", "HOME=/root", "CI=true"}, kNone},
    {"lower-case names", {"github_run_id=1", "ci_pipeline_id=2"}, kNone},

    {"github",
     {"GITHUB_RUN_ID=123", "GITHUB_RUN_ATTEMPT=2", "GITHUB_WORKFLOW=CI", "GITHUB_RUN_NUMBER=57"},
     {"GitHub Actions", "123", 2, "CI #57"}},
    {"github without number",
     {"GITHUB_RUN_ID=123", "GITHUB_WORKFLOW=CI"},
     {"GitHub Actions", "123", 0, "CI"}},
    {"github number only",
     {"GITHUB_RUN_ID=123", "GITHUB_RUN_NUMBER=57"},
     {"GitHub Actions", "123", 0, "#57"}},
    {"github values trimmed",
     {"GITHUB_RUN_ID=\t123\u00A0", "GITHUB_WORKFLOW=  Build  Test ", "GITHUB_RUN_NUMBER= 5 "},
     {"GitHub Actions", "123", 0, "Build  Test #5"}},
    {"github run id only spaces", {"GITHUB_RUN_ID=  \u3000", "GITHUB_WORKFLOW=CI"}, kNone},
    {"github beats gitlab",
     {"GITLAB_CI=true", "CI_PIPELINE_ID=9", "GITHUB_RUN_ID=1"},
     {"GitHub Actions", "1", 0, ""}},

    {"gitlab",
     {"GITLAB_CI=true", "CI_PIPELINE_ID=777", "CI_PROJECT_NAME=shop", "CI_JOB_NAME=e2e",
      "CI_PIPELINE_IID=42"},
     {"GitLab CI", "777", 0, "shop e2e #42"}},
    {"gitlab-compatible",
     {"CI_PIPELINE_ID=777", "CI_JOB_NAME=e2e"},
     {"GitLab-совместимый CI", "777", 0, "e2e"}},
    {"gitlab flag with blank pipeline falls through",
     {"GITLAB_CI=true", "CI_PIPELINE_ID= ", "BUILD_TAG=jenkins-x-1", "JENKINS_URL=http://j"},
     {"Jenkins", "jenkins-x-1", 0, ""}},
    {"gitlab flag alone", {"GITLAB_CI=true"}, kNone},

    {"jenkins",
     {"BUILD_TAG=jenkins-shop-17", "JENKINS_URL=http://j/", "JOB_NAME=shop", "BUILD_NUMBER=17"},
     {"Jenkins", "jenkins-shop-17", 0, "shop #17"}},
    {"build tag without jenkins url is teamcity",
     {"BUILD_TAG=x", "TEAMCITY_VERSION=2023.1", "BUILD_NUMBER=17"},
     {"TeamCity", "17", 0, "#17"}},
    {"build tag alone", {"BUILD_TAG=x", "BUILD_NUMBER=17"}, kNone},

    {"teamcity",
     {"TEAMCITY_VERSION=2023.1", "TEAMCITY_PROJECT_NAME=Shop", "TEAMCITY_BUILDCONF_NAME=Nightly",
      "BUILD_NUMBER=17"},
     {"TeamCity", "Nightly 17", 0, "Shop Nightly #17"}},
    {"teamcity without configuration",
     {"TEAMCITY_VERSION=2023.1", "TEAMCITY_PROJECT_NAME=Shop", "BUILD_NUMBER=17"},
     {"TeamCity", "17", 0, "Shop #17"}},

    {"own variables",
     {"VALMOR_CI_RUN_ID=abc", "VALMOR_CI_ATTEMPT=3"},
     {"CI (VALMOR_CI_RUN_ID)", "abc", 3, ""}},
    {"own variables lose to teamcity",
     {"VALMOR_CI_RUN_ID=abc", "TEAMCITY_VERSION=1", "BUILD_NUMBER=2"},
     {"TeamCity", "2", 0, "#2"}},

    {"later entry wins", {"GITHUB_RUN_ID=1", "GITHUB_RUN_ID=2"}, {"GitHub Actions", "2", 0, ""}},
    {"later empty entry wins", {"GITHUB_RUN_ID=1", "GITHUB_RUN_ID="}, kNone},
    {"entries without a name are skipped",
     {"=x", "GITHUB_RUN_ID", "VALMOR_CI_RUN_ID=a=b"},
     {"CI (VALMOR_CI_RUN_ID)", "a=b", 0, ""}},
};

TEST(Detect, Rules) {
  for (const Case& c : kCases) {
    EXPECT_EQ(Detect(c.env), c.want) << c.name;
  }
}

// The values sit on both sides of the int64 bounds: 9223372036854775807 fits exactly, and one more
// is held at the same maximum. Outer white space is trimmed before parsing, so " 2\t" gives 2,
// while the inner space of "2 3" makes it unparsable and gives 0.
TEST(Detect, AttemptNumbers) {
  const struct {
    const char* value;  // nullptr: the variable is absent
    int64_t want;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"2", 2},
      {"+2", 2},
      {" 2\t", 2},
      {"-1", -1},
      {"007", 7},
      {"two", 0},
      {"2x", 0},
      {"2.0", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"+", 0},
      {"-", 0},
      {"+-2", 0},
      {"2 3", 0},
      {"٣", 0},  // a non-ASCII digit
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"99999999999999999999999x", 0},
  };
  const struct {
    const char* id;
    const char* attempt;
  } rules[] = {{"GITHUB_RUN_ID", "GITHUB_RUN_ATTEMPT"}, {"VALMOR_CI_RUN_ID", "VALMOR_CI_ATTEMPT"}};
  for (const auto& c : cases) {
    for (const auto& rule : rules) {
      // The identifier must be set, or the rule would not match and Attempt would be 0 whatever
      // the value.
      std::vector<std::string> env = {std::string(rule.id) + "=1"};
      // Leaving the variable out is tested apart from setting it to an empty string; both must
      // give 0.
      if (c.value) env.push_back(std::string(rule.attempt) + "=" + c.value);
      EXPECT_EQ(Detect(env).Attempt, c.want)
          << rule.attempt << "=" << (c.value ? c.value : "(absent)");
    }
  }
  // The other rules never read an attempt number.
  EXPECT_EQ(Detect({"CI_PIPELINE_ID=1", "GITHUB_RUN_ATTEMPT=5", "VALMOR_CI_ATTEMPT=5"}).Attempt, 0);
}

// num only adds the prefix and does not check for digits, so "a b" passes through unchanged behind
// the "#".
TEST(Num, Label) {
  EXPECT_EQ(num(""), "");
  EXPECT_EQ(num("57"), "#57");
  EXPECT_EQ(num("a b"), "#a b");
}

}  // namespace
}  // namespace valmor::ci

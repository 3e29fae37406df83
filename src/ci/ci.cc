/*
 * Works out which CI system the process runs under from its environment variables, and fills in
 * the run's identifier, attempt and name. Detect tries its rules in a fixed order and the first
 * match wins, so a rule higher up hides those below it. Each value passes through Vars, which
 * makes unset and blank look the same; joinWords and num then drop empty parts from the name.
 */
#include "ci/ci.h"

#include <charconv>
#include <initializer_list>
#include <limits>

#include "base/env_map.h"
#include "base/format.h"
#include "base/unicode.h"
#include "ci/internal.h"

namespace valmor::ci {
namespace {

// Reads variables the way every rule does: trimmed, absent as empty.
class Vars {
 public:
  explicit Vars(const std::vector<std::string>& env) : map_(base::MakeEnvMap(env)) {}

  std::string Get(const std::string& name) const {
    auto it = map_.find(name);
    if (it == map_.end()) return std::string();
    return std::string(base::TrimSpace(it->second));
  }
  bool Set(const std::string& name) const { return !Get(name).empty(); }

 private:
  base::EnvMap map_;
};

// The non-empty parts, separated by single spaces.
std::string joinWords(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// A decimal integer with an optional sign; a value beyond the int64 range
// gives the nearest bound and anything unparsable gives 0, since a broken
// attempt variable must not stop an upload.
int64_t attemptNumber(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type; a second
  // one, as in "+-2", therefore fails to parse and gives 0.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The negative range reaches one further: 2^63 is the magnitude of the lowest int64, while the
  // highest is 2^63 - 1.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // On overflow from_chars still moves end past all the digits, so a long number followed by "x"
  // is caught here and gives 0 instead of the bound.
  if (err == std::errc::invalid_argument || end != text.data() + text.size()) return 0;
  if (err == std::errc::result_out_of_range || magnitude > limit) magnitude = limit;
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

}  // namespace

std::string num(std::string_view value) {
  // An empty number stays empty so that joinWords leaves it out instead of adding a bare "#".
  if (value.empty()) return std::string();
  return base::Sprintf("#%s", value);
}

CIInfo Detect(const std::vector<std::string>& env) {
  const Vars v(env);
  if (v.Set("GITHUB_RUN_ID")) {
    return {"GitHub Actions", v.Get("GITHUB_RUN_ID"), attemptNumber(v.Get("GITHUB_RUN_ATTEMPT")),
            joinWords({v.Get("GITHUB_WORKFLOW"), num(v.Get("GITHUB_RUN_NUMBER"))})};
  }
  // The pipeline id alone decides the match; GITLAB_CI only chooses the label.
  if (v.Set("CI_PIPELINE_ID")) {
    const char* provider = v.Set("GITLAB_CI") ? "GitLab CI" : "GitLab-совместимый CI";
    return {provider, v.Get("CI_PIPELINE_ID"), 0,
            joinWords({v.Get("CI_PROJECT_NAME"), v.Get("CI_JOB_NAME"), num(v.Get("CI_PIPELINE_IID"))})};
  }
  // Both variables are required: a BUILD_TAG without JENKINS_URL falls through to the rules below.
  if (v.Set("BUILD_TAG") && v.Set("JENKINS_URL")) {
    return {"Jenkins", v.Get("BUILD_TAG"), 0,
            joinWords({v.Get("JOB_NAME"), num(v.Get("BUILD_NUMBER"))})};
  }
  if (v.Set("TEAMCITY_VERSION") && v.Set("BUILD_NUMBER")) {
    const std::string conf = v.Get("TEAMCITY_BUILDCONF_NAME");
    const std::string build = v.Get("BUILD_NUMBER");
    // The identifier includes the configuration name, so build 17 of "Nightly" gives "Nightly 17"
    // and differs from build 17 of another configuration.
    return {"TeamCity", joinWords({conf, build}), 0,
            joinWords({v.Get("TEAMCITY_PROJECT_NAME"), conf, num(build)})};
  }
  if (v.Set("VALMOR_CI_RUN_ID")) {
    return {"CI (VALMOR_CI_RUN_ID)", v.Get("VALMOR_CI_RUN_ID"), attemptNumber(v.Get("VALMOR_CI_ATTEMPT")),
            ""};
  }
  return CIInfo();
}

}  // namespace valmor::ci

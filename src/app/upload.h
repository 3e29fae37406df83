#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci.h"

namespace valmor::app {

// The upload command: args are the arguments after the word "upload", env
// the process environment as KEY=value texts. Returns the exit code.
int upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::ostream& out, std::ostream& err, std::string_view version);

struct options;

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The suffix of the idempotency progress line naming the CI system, when
// the run identifier came from CI detection: " (GitHub Actions)".
std::string from(const options& opts, const ci::CIInfo& info);

}  // namespace valmor::app

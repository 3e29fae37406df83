#pragma once

// Pieces of the command line that only the package and its tests use.

#include <initializer_list>
#include <string>
#include <string_view>

#include "app/options.h"
#include "base/flags.h"
#include "ci/ci.h"

namespace valmor::app {

// Defines the flags of upload on flags, bound to opts.
void defineFlags(base::FlagSet& flags, options& opts);

// The first text that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The suffix of the idempotency progress line naming the CI system, when
// the run identifier came from CI detection: " (GitHub Actions)".
std::string from(const options& opts, const ci::CIInfo& info);

}  // namespace valmor::app

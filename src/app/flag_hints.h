#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace valmor::app {

// The hint line under a flag parser's message, for the mistakes a user
// makes most: a misspelt flag name (the nearest one), the token given as a
// flag, a duration without a unit. Empty where no hint helps.
std::string flagHint(const base::FlagSet& flags, const base::FlagSet::Failure& failure);

// The flag name nearest to name: the same but for letter case, the only one
// name begins, or the one within a small edit distance (a swap of two
// letters counts as one edit). Empty when none is near enough.
std::string nearestFlag(std::string_view name, const std::vector<std::string>& names);

// A flag written after the first path, which the parser took for a path,
// with its value when it takes one ("-env stage"); empty when no path but
// the first is written as a flag of upload.
std::string misplacedFlag(const std::vector<std::string>& paths);

}  // namespace valmor::app

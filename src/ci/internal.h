#pragma once

// Pieces of CI detection that only the package and its tests use.

#include <string>
#include <string_view>

namespace valmor::ci {

// The label of a run or build number: "#" and the value, or empty.
std::string num(std::string_view value);

}  // namespace valmor::ci

#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace valmor::base {

using EnvMap = std::unordered_map<std::string, std::string>;

// Splits each KEY=value entry at its first "="; entries without a name are
// skipped and later entries win. Values are not trimmed.
EnvMap MakeEnvMap(const std::vector<std::string>& env);

}  // namespace valmor::base

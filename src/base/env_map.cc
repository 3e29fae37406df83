/*
 * Turns a list of NAME=value strings into a hash map, so later lookups need not scan the list.
 */
#include "base/env_map.h"

namespace valmor::base {

EnvMap MakeEnvMap(const std::vector<std::string>& env) {
  EnvMap map;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    map.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return map;
}

}  // namespace valmor::base

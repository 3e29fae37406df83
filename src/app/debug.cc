#include "app/debug.h"

#include <string>

#include "app/output.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace valmor::app {

bool debugAsked(const options& opts, const base::EnvMap& env) {
  if (opts.debug) return true;
  auto it = env.find("VALMOR_DEBUG");
  if (it == env.end()) return false;
  const std::string_view value = base::TrimSpace(it->second);
  return !value.empty() && value != "0" && !base::ascii::EqualFold(value, "false");
}

DebugFunc debugLines(std::ostream& err, const OutsideText& outside) {
  return [&err, &outside](std::string_view line) { writeLine(err, "[debug] " + outside(line)); };
}

}  // namespace valmor::app

#include "app/debug.h"

#include <string>

#include "app/output.h"
#include "base/ascii.h"
#include "base/format.h"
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

std::string collectionLine(std::chrono::nanoseconds took, const base::Result<report::Body>& body) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string time = base::Duration::Millis(ms).String();
  if (!body) return base::Sprintf("сбор отчёта: %s, с ошибкой", time);
  return base::Sprintf("сбор отчёта: %s, файлов %d, тело %d байт", time, body->Files.size(),
                       body->Bytes.size());
}

}  // namespace valmor::app

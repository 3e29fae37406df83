#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace valmor::ci {

// What CI detection found. All empty and 0 when no CI system was
// recognised; RunName may be empty even when one was.
struct CIInfo {
  std::string Provider;  // label of the CI system, for a progress line
  std::string RunID;     // identifier of the run: the idempotency key
  int64_t Attempt = 0;   // re-run number; 0 when the CI system gives none
  std::string RunName;   // readable run name made of CI variables

  friend bool operator==(const CIInfo&, const CIInfo&) = default;
};

// Recognises the CI system from the environment (KEY=value entries, later
// entries winning) and derives the run's identifier, attempt and name.
// Values are trimmed of Unicode white space; a variable holding only white
// space counts as unset. Never fails.
CIInfo Detect(const std::vector<std::string>& env);

}  // namespace valmor::ci

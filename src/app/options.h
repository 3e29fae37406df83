#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/env_map.h"
#include "base/flags.h"
#include "base/result.h"

namespace valmor::app {

// The upload command's settings. Each field gets its default when its flag
// is defined; only the parser changes it afterwards.
struct options {
  std::string format;
  std::string run;
  std::string environment;
  std::string platform;
  std::string build;
  std::string ciRunID;
  int64_t attempt = 0;
  bool noCI = false;
  std::string url;
  base::Duration timeout;
  int64_t retries = 0;
  bool jsonOut = false;
  bool strict = false;
  bool quiet = false;
  // Beyond the fourteen: everything up to the request, then what would be
  // sent instead of sending it, and where to save the body it would send.
  bool dryRun = false;
  std::string bodyOut;
  // The debug view of the exchange on stderr (also VALMOR_DEBUG).
  bool debug = false;
};

// Name -> value of KEY=value texts; later entries win, entries without a
// name are skipped. Values are kept untrimmed: readers trim what they read.
base::EnvMap envMap(const std::vector<std::string>& env);

struct ParsedUpload {
  options opts;
  std::vector<std::string> paths;  // the arguments after the flags; may be empty
  std::function<void()> usage;     // prints the usage to the stream given to parseUpload
};

// The parse phase of upload. On failure, help requests included, the
// message and the usage are already on err and the caller returns 2.
base::Result<ParsedUpload> parseUpload(const std::vector<std::string>& args, std::ostream& err);

}  // namespace valmor::app

#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "app/upload.h"

namespace valmor::app {

// What one upload command gave, for tests: its exit code and both streams.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

inline Outcome RunUpload(std::vector<std::string> args, std::vector<std::string> env) {
  std::ostringstream out, err;
  const int code = static_cast<int>(upload(args, env, out, err, "v0.1.0"));
  return {code, out.str(), err.str()};
}

}  // namespace valmor::app

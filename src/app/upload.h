#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit_code.h"

namespace valmor::app {

// The upload command: args are the arguments after the word "upload", env
// the process environment as KEY=value texts.
ExitCode upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::ostream& out, std::ostream& err, std::string_view version);

}  // namespace valmor::app

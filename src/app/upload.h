#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace valmor::app {

// The upload command: args are the arguments after the word "upload", env
// the process environment as KEY=value texts. Returns the exit code.
int upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::ostream& out, std::ostream& err, std::string_view version);

}  // namespace valmor::app

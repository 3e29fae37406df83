#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace valmor::app {

// Runs one command line: args without the program name, env as KEY=value
// texts in the platform's order. Writes only to out and err; returns the
// process exit code.
int Main(const std::vector<std::string>& args, const std::vector<std::string>& env,
         std::ostream& out, std::ostream& err, std::string_view version);

// Main as the process runs it: running out of memory past the point where a
// message names the file (sending, printing) still ends with one error line
// and exit 2 rather than an abort; both streams are flushed at the end.
int RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::ostream& out, std::ostream& err, std::string_view version);

}  // namespace valmor::app

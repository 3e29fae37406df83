#pragma once

#include <string>

namespace valmor::app {

// The top-level help: 17 lines, each ending with a newline. It shows the
// ingest-token prefix and the default API base URL of this build.
std::string helpText();

}  // namespace valmor::app

#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"

namespace valmor::app {

// Prints a failed upload's error (with a hint chosen by the service's error
// code) to stream and returns the exit code: 1 when the report did not get
// through (transport, 5xx), 2 otherwise.
int reportError(const base::Error& err, std::ostream& stream);

// The unmatched results counted by reason, reasons in byte order:
// "a 1, b 2".
std::string reasons(const std::vector<client::Unmatched>& unmatched);

}  // namespace valmor::app

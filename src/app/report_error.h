#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/outside_text.h"
#include "base/error.h"
#include "client/client.h"

namespace valmor::app {

// Prints a failed upload's error to stream and returns the exit code: 1
// when the report did not get through (transport, 5xx), 2 otherwise. The
// error line stays as scripts read it; a hint may follow on a line of its
// own, chosen by the service's error code or by what the exchange met (a
// name that did not resolve, a refused connection or certificate, a time
// limit, a proxy asking for credentials). Every text from outside goes
// through outside. default_url: the API address is the built-in
// placeholder, which resolves nowhere.
int reportError(const base::Error& err, std::ostream& stream,
                const OutsideText& outside = OutsideText(), bool default_url = false);

// The unmatched results counted by reason, reasons in byte order:
// "a 1, b 2".
std::string reasons(const std::vector<client::Unmatched>& unmatched);

}  // namespace valmor::app

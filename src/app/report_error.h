#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/exit_code.h"
#include "app/outside_text.h"
#include "base/error.h"
#include "client/client.h"

namespace valmor::app {

// The exit code of an upload that failed with err: kNotDelivered when the
// report did not get through (a TransportError, an APIError of 5xx),
// kRefused for everything else. The one place where a failure's kind
// becomes a code.
ExitCode exitCodeFor(const base::Error& err);

// Prints a failed upload's error to stream and returns its exit code
// (exitCodeFor). The error line stays as scripts read it; a hint may follow on a line of its
// own, chosen by the service's error code or by what the exchange met (a
// name that did not resolve, a refused connection or certificate, a time
// limit, a proxy asking for credentials). Every text from outside goes
// through outside. default_url: the API address is the built-in
// placeholder, which resolves nowhere.
ExitCode reportError(const base::Error& err, std::ostream& stream,
                const OutsideText& outside = OutsideText(), bool default_url = false);

// The unmatched results counted by reason, reasons in byte order:
// "a 1, b 2".
std::string reasons(const std::vector<client::Unmatched>& unmatched);

}  // namespace valmor::app

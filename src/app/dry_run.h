#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "app/exit_code.h"
#include "app/options.h"
#include "app/outside_text.h"
#include "client/client.h"
#include "report/report.h"

namespace valmor::app {

// The end of upload -dry-run, in place of the upload: the request that
// would go out (method, URL, headers with the token masked, the body's
// media type, size and SHA-256), as lines or, under -json, as one JSON
// object on out; the body saved to -body-out if asked. Nothing is
// connected to, no name resolved. c is the client the upload would use;
// its token is empty when none was given. Returns kOK, or kRefused
// with the error line on err for whatever the upload would refuse here.
ExitCode dryRun(const options& opts, const client::Client& c, const report::Body& body,
                const client::RunMeta& meta, std::ostream& out, std::ostream& err,
                const OutsideText& outside);

// "Bearer vlmi_…": the scheme and the token's prefix alone, whatever
// follows it.
std::string maskedAuthorization(std::string_view value);

}  // namespace valmor::app

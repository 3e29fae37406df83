#pragma once

namespace valmor::app {

// What the process's exit code tells the CI job that ran it. A job may
// retry on kNotDelivered; every other failure would fail the same way again.
enum class ExitCode : int {
  kOK = 0,
  // The report did not get through: the service could not be reached, or
  // failed (5xx) after the retries.
  kNotDelivered = 1,
  // Refused, here or by the service: the command line, the report, the
  // token, the run's metadata, a 4xx answer, a body that can't be sent.
  kRefused = 2,
  // -strict: the report was taken, but results matched no test case.
  kUnmatched = 3,
};

}  // namespace valmor::app

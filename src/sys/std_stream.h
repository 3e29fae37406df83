#pragma once

#include <ostream>

namespace valmor::sys {

// The process's standard output and error as the tool writes to them:
// bytes unchanged to a pipe or a file (a CI log reads what was written),
// and to a console in the form that shows the text right. Failed writes go
// unnoticed, as with any stream. For the entry point only.
std::ostream& StdOut();
std::ostream& StdErr();

}  // namespace valmor::sys

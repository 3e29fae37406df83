#pragma once

#include <string>
#include <string_view>

namespace valmor::base {

// Double-quoted text escaped the way Go's strconv.Quote does: printable
// characters (non-ASCII letters included) stay, quotes and backslashes are
// escaped, and everything else becomes \a \b \f \n \r \t \v, \xHH (also for
// each byte of invalid UTF-8), \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view text);

}  // namespace valmor::base

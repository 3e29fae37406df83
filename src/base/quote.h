#pragma once

#include <string>
#include <string_view>

namespace valmor::base {

// Double-quoted text escaped the way Go's strconv.Quote does: printable
// characters (non-ASCII letters included) stay, quotes and backslashes are
// escaped, and everything else becomes \a \b \f \n \r \t \v, \xHH (also for
// each byte of invalid UTF-8), \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view text);

// text for one line of a log: the characters that could end the line or
// steer a terminal (C0 controls but tab, DEL, C1 controls, U+2028 and
// U+2029) written as Quote writes them ("\n", "\x1b", "\u0085"), with no
// quotes added. Every other byte stays as it is, invalid UTF-8 included, so
// a text without such characters comes back unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace valmor::base

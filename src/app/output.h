#pragma once

#include <ostream>
#include <string_view>

namespace valmor::app {

// Writes text in one write and flushes, so that the lines of the retry
// notices and of the progress never interleave mid-line. A failed write is
// ignored: a CI log reader that has gone must not change the exit code.
void writeText(std::ostream& stream, std::string_view text);

// writeText of line and a line feed.
void writeLine(std::ostream& stream, std::string_view line);

}  // namespace valmor::app

/*
 * Sends text out in one piece: writeLine joins the line and its feed first, so writeText can issue
 * a single write.
 */
#include "app/output.h"

#include <string>

namespace valmor::app {

void writeText(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

void writeLine(std::ostream& stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  writeText(stream, text);
}

}  // namespace valmor::app

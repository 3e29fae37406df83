/*
 * Builds the quoted string in one left-to-right pass, decoding a character at a time and then
 * copying or escaping it.
 */
#include "base/unicode.h"
#include "text/json.h"

namespace valmor::text::json {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const char32_t r = d.rune;
    // A genuine U+FFFD in the text passes the first half of this test too; its three bytes tell it
    // from a failed decode, and it is copied as is.
    if (r == base::kRuneError && !text.starts_with("\xef\xbf\xbd")) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7f) {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xf];
    } else {
      out += text.substr(0, d.size);
    }
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace valmor::text::json

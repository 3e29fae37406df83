/*
 * Walks text one UTF-8 rune at a time and spells out the characters that can't be shown as they
 * are. EscapeControls picks the few runes to escape and passes each one to Quote, so the two can't
 * differ in how they write an escape. No state is kept between calls.
 */
#include "base/quote.h"

#include "base/unicode.h"

namespace valmor::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Highest digit first, padded with zeros: 0x1B with two digits takes shifts 4 and 0 and gives
// "1b". Bits above the given digits are dropped, so callers choose a width that fits.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before this offset is in out
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    size_t size = 1;
    bool escape = false;
    if (c < 0x80) {
      escape = (c < ' ' && c != '\t') || c == 0x7F;
    } else {
      // Only these runes are escaped; anything that does not decode to one
      // of them, invalid UTF-8 included, passes through untouched.
      DecodedRune d = DecodeRune(text.substr(i));
      size = d.size;
      escape = d.size > 1 && ((d.rune >= 0x80 && d.rune <= 0x9F) || d.rune == 0x2028 ||
                              d.rune == 0x2029);
    }
    if (escape) {
      out.append(text.substr(done, i - done));
      const std::string quoted = Quote(text.substr(i, size));
      // Strips the quotes that Quote adds: for ESC it returns six characters, and the four in the
      // middle are kept.
      out.append(quoted, 1, quoted.size() - 2);
      done = i + size;
    }
    i += size;
  }
  // An escape always moves done past zero, so zero means that nothing was escaped.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    // The size tells a bad byte from a genuine U+FFFD, which takes three bytes and goes on below.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace valmor::base

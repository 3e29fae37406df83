/*
 * Decodes UTF-8 strictly, and builds counting and white space trimming on that decoder;
 * printability is looked up in a sorted range table. DecodeRune reads forward, while
 * DecodeLastRune steps back to a likely lead byte and lets DecodeRune confirm it. An invalid byte
 * is a unit of size 1, so counting moves past it and trimming stops at it. The trim functions
 * return views into the caller's bytes.
 */
#include "base/unicode.h"

#include <algorithm>

#include "base/unicode_print_table.h"

namespace valmor::base {

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune invalid{kRuneError, 1};
  auto cont = [&](size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which have
  // a one-byte form.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return invalid;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return invalid;
    char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // E0 9F BF, for example, computes to 0x7FF, which fits in two bytes, so it is rejected as
    // overlong.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return invalid;
    char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return invalid;
    return {r, 4};
  }
  return invalid;
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  // Text is never empty here, so DecodeRune returns a size of at least 1 and the loop moves on.
  for (size_t i = 0; i < text.size(); n++) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
    } else {
      i += DecodeRune(text.substr(i)).size;
    }
  }
  return n;
}

namespace {

// The Unicode White_Space property.
bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* begin = internal::kPrintRanges;
  const auto* end = begin + internal::kPrintRangeCount;
  // This finds the first range starting above r. Since the ranges are sorted and disjoint, only
  // the one before it can hold r, and there is none when it == begin.
  auto it = std::upper_bound(begin, end, r,
                             [](char32_t v, const internal::PrintRange& p) { return v < p.lo; });
  return it != begin && r <= (it - 1)->hi;
}

namespace {

// Decodes the last UTF-8 sequence ending at the end of text.
DecodedRune DecodeLastRune(std::string_view text) {
  size_t n = text.size();
  if (n == 0) return {kRuneError, 0};
  if (static_cast<unsigned char>(text[n - 1]) < 0x80) {
    return {static_cast<unsigned char>(text[n - 1]), 1};
  }
  // A sequence has at most four bytes, so the search for its lead byte goes back no further than
  // that.
  size_t lim = n >= 4 ? n - 4 : 0;
  size_t start = n - 1;
  while (start > lim && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
  DecodedRune d = DecodeRune(text.substr(start));
  // The sequence must end exactly at the end of text. For E2 82, start goes back to 0, decoding
  // gives size 1, and 0 + 1 is not 2, so the last byte counts as invalid.
  if (start + d.size != n) return {kRuneError, 1};
  return d;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  return TrimRightSpace(TrimLeftSpace(text));
}

std::string_view TrimLeftSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  return text;
}

std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeLastRune(text);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

}  // namespace valmor::base

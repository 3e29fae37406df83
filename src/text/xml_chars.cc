/*
 * Judges whether a code point may start or continue an XML name by linear search of two constant
 * tables, the second holding only what may not come first.
 */
#include "text/xml_chars.h"

namespace valmor::text::xml::internal {

namespace {

struct Range {
  char32_t lo, hi;
};

// Both bounds are inclusive; the gaps refuse U+00D7, U+00F7 and U+037E.
constexpr Range kNameStartRanges[] = {
    {':', ':'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
    {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};

constexpr Range kNameExtraRanges[] = {
    {'-', '-'}, {'.', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
};

template <size_t N>
bool InRanges(char32_t r, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

}  // namespace

bool IsNameStartRune(char32_t r) { return InRanges(r, kNameStartRanges); }

// '7' fails the first table but passes the second: it may continue a name, not start one.
bool IsNameRune(char32_t r) { return IsNameStartRune(r) || InRanges(r, kNameExtraRanges); }

}  // namespace valmor::text::xml::internal

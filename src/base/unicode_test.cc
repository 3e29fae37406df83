/*
 * Runs the decoder, the counter, the trimming and the printability test over tables of inputs and
 * expected results. The inputs gather at the limits of the encoding and of the character classes,
 * where a wrong comparison would show. Each loop adds the failing input to the message.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace valmor::base {
namespace {

// Valid and invalid entries face each other across each limit: E0 A0 80 is 0x800, the lowest
// three-byte value, and E0 9F BF just below it is overlong. An encoded U+FFFD gives the same rune
// as an error, but with size 3 instead of 1.
TEST(Unicode, DecodeRune) {
  const struct {
    const char* in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid: one byte consumed.
      {"\x80", kRuneError, 1},
      {"\xC1\xBF", kRuneError, 1},
      {"\xE0\x9F\xBF", kRuneError, 1},
      {"\xED\xA0\x80", kRuneError, 1},
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},
      {"\xF4\x90\x80\x80", kRuneError, 1},
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},
      {"\xE2\x28\xA1", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

// ED A0 80 counts as three: the lead byte is refused because the value is a surrogate, and the two
// continuation bytes left over are each invalid alone.
TEST(Unicode, RuneCount) {
  const struct {
    const char* in;
    size_t want;
  } cases[] = {
      {"", 0},         {"abc", 3},      {"отчёт", 5}, {"a\u2014b\U0001F600", 4},
      {"\xFF\xFE", 2}, {"\xE2\x82", 2}, {"a\xC3", 2}, {"\xED\xA0\x80", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.want) << c.in;
  }
}

// A lone A0 byte is not the UTF-8 form of U+00A0, so it stops the trim, while E3 80 80 is U+3000
// and goes.
TEST(Unicode, TrimSpace) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t x y \r\n", "x y"},
      // Every non-ASCII White_Space character, both ends.
      {"\u0085\u00A0\u1680x\u2000\u2005\u200A", "x"},
      {"\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
      // Look-alikes that are not white space stay.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\u180Ex\u00AD", "\u180Ex\u00AD"},
      // Invalid bytes stop the trim and are kept.
      {" \xFF x \xC2 ", "\xFF x \xC2"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

// Values below 0x80 are settled by a direct comparison and the rest by the range table, so both
// paths are covered.
TEST(Unicode, IsPrint) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {' ', true},     {'~', true},      {0x1F, false},     {0x7F, false},   {0xA0, false},
      {0xA1, true},    {0xAD, false},    {0x0436, true},    {0x0301, true},  {0x0378, false},
      {0x2014, true},  {0x200B, false},  {0x2028, false},   {0xE000, false}, {0xFFFD, true},
      {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace valmor::base

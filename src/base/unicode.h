#pragma once

#include <cstddef>
#include <string_view>

namespace valmor::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 at the end
};

// Decodes the first UTF-8 sequence of text. Overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view text);

// Code points of text, each invalid byte counting as one.
size_t RuneCount(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);
// text without leading, or without trailing, Unicode white space.
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);

}  // namespace valmor::base

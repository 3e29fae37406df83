#pragma once

// Character classes of XML 1.0 and the byte scanner that the tokenizer's hot
// loops are built on.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace valmor::base::xml::internal {

// Char: \t \n \r, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
constexpr bool IsCharRune(char32_t r) {
  if (r < 0x20) return r == '\t' || r == '\n' || r == '\r';
  return r <= 0xD7FF || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsNameStartRune(char32_t r);
bool IsNameRune(char32_t r);

constexpr bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum : uint8_t { kNameStart = 1, kNameChar = 2 };

// ASCII bytes that may start or continue a name; non-ASCII bytes are 0 and
// are judged by the rune functions above.
inline constexpr std::array<uint8_t, 256> kAsciiName = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 128; c++) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == ':' || c == '_') t[c] = kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] = kNameChar;
  }
  return t;
}();

// The size of the valid UTF-8 sequence at p (p < end, *p >= 0x80) when it
// encodes an XML Char; 0 otherwise.
inline size_t CharSequenceSize(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char c0 = p[0];
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c0 == 0xE0 && p[1] < 0xA0) return 0;                   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return 0;                  // surrogate
    if (c0 == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

template <char... Cs>
constexpr bool IsSpecialByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\n' && u != '\r') || u >= 0x80 || ((c == Cs) || ...);
}

// The first byte at or after p that is one of Cs, a control character other
// than a line end, or above 0x7F; end if there is none. Everything else is plain ASCII text that needs no
// further look, so this loop carries the tokenizer through long text: 16
// bytes per step with the compilers' portable vector types (SSE2 on x86-64,
// NEON on ARM).
template <char... Cs>
inline const char* FindSpecial(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  using Bytes = signed char __attribute__((vector_size(16)));
  while (end - p >= 16) {
    Bytes v;
    std::memcpy(&v, p, 16);
    // Signed: the bytes from 0x80 up are negative, so one compare finds
    // them together with the control characters. Line ends are let through
    // here: they are allowed, and stopping at each would cost more than
    // testing for them.
    Bytes hit = (v < 0x20) & (v != '\n') & (v != '\r');
    ((hit |= v == static_cast<signed char>(Cs)), ...);
    uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if (lanes[0]) return p + std::countr_zero(lanes[0]) / 8;
    if (lanes[1]) return p + 8 + std::countr_zero(lanes[1]) / 8;
    p += 16;
  }
  while (p < end && !IsSpecialByte<Cs...>(*p)) ++p;
  return p;
}

}  // namespace valmor::base::xml::internal

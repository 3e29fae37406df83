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

constexpr bool IsLead2(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0xC2 && u <= 0xDF;
}

// The first byte at or after p that needs a closer look than a vector scan
// gives: one of Cs, a control character other than a line end, or a byte
// above 0x7F that is not part of a valid two-byte UTF-8 sequence (those
// cover Cyrillic and the other alphabets of Europe); with kRefs, an "&" that
// does not begin "&lt;", "&gt;" or "&amp;". end if there is none. first is
// the start of the input: the byte before p is read when p > first, and it
// never is the first half of a sequence whose second half is at p unless the
// scan itself passed over it.
//
// Everything else is text that needs no further look, so this loop carries
// the tokenizer through long text: 16 bytes per step with the compilers'
// portable vector types (SSE2 on x86-64, NEON on ARM).
template <bool kRefs, char... Cs>
inline const char* FindSpecial(const char* first, const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  using Bytes = signed char __attribute__((vector_size(16)));
  auto load = [](const char* at) {
    Bytes v;
    std::memcpy(&v, at, 16);
    return v;
  };
  auto first_hit = [](Bytes hit) -> int {
    uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if (lanes[0]) return std::countr_zero(lanes[0]) / 8;
    if (lanes[1]) return 8 + std::countr_zero(lanes[1]) / 8;
    return -1;
  };
  if (p == first && p < end) {
    if (IsSpecialByte<Cs...>(*p)) return p;
    ++p;
  }
  // Reads reach 4 bytes past the 16 of a step.
  while (end - p >= 20) {
    const Bytes v = load(p);
    // Signed: the bytes from 0x80 up are negative, so one compare finds
    // them together with the control characters. Line ends are allowed and
    // frequent: stopping at them would cost more than testing for them.
    Bytes quick = (v < 0x20) & ~((v == '\n') | (v == '\r'));
    ((quick |= v == static_cast<signed char>(Cs)), ...);
    if (first_hit(quick) < 0) {
      p += 16;
      continue;
    }
    // A closer look at this step only: what passes it needs no stop.
    const Bytes prev = load(p - 1), next = load(p + 1);
    auto lead = [](Bytes b) { return (b >= -62) & (b <= -33); };  // 0xC2..0xDF
    auto cont = [](Bytes b) { return b < -64; };                  // 0x80..0xBF
    Bytes pass = (lead(v) & cont(next)) | (cont(v) & lead(prev));
    if constexpr (kRefs) {
      const Bytes n2 = load(p + 2), n3 = load(p + 3), n4 = load(p + 4);
      const Bytes lt_gt = ((next == 'l') | (next == 'g')) & (n2 == 't') & (n3 == ';');
      const Bytes amp = (next == 'a') & (n2 == 'm') & (n3 == 'p') & (n4 == ';');
      pass |= (v == '&') & (lt_gt | amp);
    }
    const int at = first_hit(quick & ~pass);
    if (at >= 0) return p + at;
    p += 16;
  }
  // A two-byte sequence that the last step passed ends here.
  if (p > first && p < end && IsLead2(p[-1])) ++p;
  while (p < end && !IsSpecialByte<Cs...>(*p)) ++p;
  return p;
}

}  // namespace valmor::base::xml::internal

#pragma once

// Lexical pieces shared by the validator, the compactor and the parser.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "base/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace valmor::text::json::internal {

inline bool IsWhite(char c) {
  constexpr uint64_t kWhite = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
  return static_cast<unsigned char>(c) <= ' ' && (kWhite >> c & 1);
}

using base::ascii::HexValue;
using base::ascii::IsDigit;

// Skips plain string content: returns the first quote, backslash, control
// character or non-ASCII byte at or after p, or a place fewer than 16 bytes
// before end, from where the caller goes on byte by byte. This is the
// portable form, eight bytes at a time.
inline const char* SkipPlainWords(const char* p, const char* end) {
  if constexpr (std::endian::native != std::endian::little) return p;
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 16) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // Flags above the lowest may be spurious; the lowest is exact.
    uint64_t stops = ((x - kOnes * 0x20) & ~x & kHigh) | zero_byte(x ^ (kOnes * '"')) |
                     zero_byte(x ^ (kOnes * '\\')) | (x & kHigh);
    if (stops != 0) return p + std::countr_zero(stops) / 8;
    p += 8;
  }
  return p;
}

// The same, sixteen bytes at a time where SSE2 is at hand (every x86-64).
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A signed compare catches control characters and non-ASCII bytes at once.
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmplt_epi8(x, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
  return p;
#else
  return SkipPlainWords(p, end);
#endif
}

// How a string body looked, for the parser's decision to decode it.
struct StringScan {
  bool escaped = false;       // holds a backslash escape
  bool invalid_utf8 = false;  // holds a byte sequence that is not UTF-8
};

// Scans a string whose opening quote lies just before p. On success p is
// past the closing quote. On failure p is at the offending byte (or end).
// With kStrictUtf8 invalid UTF-8 is a failure; otherwise it is only noted.
template <bool kStrictUtf8>
inline bool ScanString(const char*& p, const char* end, StringScan& scan) {
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\') {
      scan.escaped = true;
      if (end - p < 2) {
        p = end;
        return false;
      }
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          continue;
        case 'u':
          for (int i = 2; i < 6; i++) {
            if (end - p <= i || HexValue(p[i]) < 0) {
              p = end - p <= i ? end : p + i;
              return false;
            }
          }
          p += 6;
          continue;
        default:
          ++p;
          return false;
      }
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // Two-byte letters (Cyrillic, accented Latin) are the common case.
      if (c >= 0xC2 && c <= 0xDF && end - p >= 2 &&
          (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      base::DecodedRune r = base::DecodeRune(std::string_view(p, end - p));
      if (r.size == 1) {
        if constexpr (kStrictUtf8) return false;
        scan.invalid_utf8 = true;
      }
      p += r.size;
      continue;
    }
    ++p;
  }
}

// Scans a number that starts at p (a '-' or a digit). On success p is past
// it; the caller checks what follows. On failure p is at the offending byte.
inline bool ScanNumber(const char*& p, const char* end) {
  if (*p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    do ++p;
    while (p != end && IsDigit(*p));
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    do ++p;
    while (p != end && IsDigit(*p));
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    do ++p;
    while (p != end && IsDigit(*p));
  }
  return true;
}

// Matches the literal word at p (true, false, null).
inline bool ScanLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

}  // namespace valmor::text::json::internal

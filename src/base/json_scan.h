#pragma once

// Lexical pieces shared by the validator, the compactor and the parser.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/unicode.h"

namespace valmor::base::json::internal {

inline bool IsWhite(char c) {
  constexpr uint64_t kWhite = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
  return static_cast<unsigned char>(c) <= ' ' && (kWhite >> c & 1);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks, in a word of eight bytes, the first byte that ends a run of plain
// string content: a quote, a backslash, a control character or a non-ASCII
// byte. Flags above the first one may be spurious; the lowest is exact.
inline uint64_t StringStopBits(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;
  return control | zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) | (x & kHigh);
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
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        uint64_t stops = StringStopBits(word);
        if (stops != 0) {
          p += std::countr_zero(stops) / 8;
          break;
        }
        p += 8;
      }
    }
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
      DecodedRune r = DecodeRune(std::string_view(p, end - p));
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

}  // namespace valmor::base::json::internal

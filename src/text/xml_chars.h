#pragma once

// Character classes of XML 1.0 and the byte scanner that the tokenizer's hot
// loops are built on.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace valmor::text::xml::internal {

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

// Line ends and tabs are the control characters that text may hold.
template <char... Cs>
constexpr bool IsSpecialByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\n' && u != '\r' && u != '\t') || u >= 0x80 || ((c == Cs) || ...);
}

constexpr bool IsLead2(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0xC2 && u <= 0xDF;
}

// The contract of the scans below. FindSpecial returns the first byte at or
// after p that needs a closer look than a vector scan gives: one of Cs, a
// control character other than a tab or a line end, or a byte above 0x7F
// that is not part of a valid two-byte UTF-8 sequence (those cover Cyrillic
// and the other alphabets of Europe); with kRefs, an "&" that does not begin
// "&lt;", "&gt;" or "&amp;". end if there is none. first is the start of the
// input: the byte before p is read when p > first, and it never is the
// first half of a sequence whose second half is at p unless the scan itself
// passed over it.
//
// Everything else is text that needs no further look, so these loops carry
// the tokenizer through long text. Reads reach 4 bytes past a step, never
// past end.

// The line feeds in text, 16 bytes per step: a window's lines are counted
// once, as it moves on, for the positions of errors further on.
inline size_t CountLineFeeds(std::string_view text) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const char* p = text.data();
  const size_t n = text.size();
  size_t total = 0, i = 0;
  while (n - i >= 16) {
    // A lane counts up by one per line feed (a compare gives -1, 255 as
    // an unsigned lane, taken away): at most 255 steps at once. Unsigned,
    // so that a lane past 127 wraps as it may.
    Bytes sum = {};
    const size_t stop = i + std::min<size_t>((n - i) / 16, 255) * 16;
    for (; i < stop; i += 16) {
      Bytes v;
      std::memcpy(&v, p + i, 16);
      sum -= (Bytes)(v == '\n');
    }
    for (int k = 0; k < 16; k++) total += sum[k];
  }
  for (; i < n; i++) total += p[i] == '\n';
  return total;
}

// The bytes after the last step.
template <char... Cs>
inline const char* ScanTail(const char* first, const char* p, const char* end) {
  // A two-byte sequence that the last step passed ends here.
  if (p > first && p < end && IsLead2(p[-1])) ++p;
  while (p < end && !IsSpecialByte<Cs...>(*p)) ++p;
  return p;
}

// The portable form: 16 bytes per step with the compilers' vector types
// (NEON on ARM).
template <bool kRefs, char... Cs>
inline const char* FindSpecialPortable(const char* first, const char* p, const char* end) {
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
  if (p == first && p < end) {  // no byte before it to read
    if (IsSpecialByte<Cs...>(*p)) return p;
    ++p;
  }
  while (end - p >= 20) {
    const Bytes v = load(p);
    // Signed: the bytes from 0x80 up are negative, so one compare finds
    // them together with the control characters.
    Bytes quick = (v < 0x20) & ~((v == '\n') | (v == '\r') | (v == '\t'));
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
  return ScanTail<Cs...>(first, p, end);
}

#if defined(__x86_64__)

using base::cpu::kHasAvx2;

// SSE2, which every x86-64 has: 16 bytes per step. The masks hold a bit per
// byte.
template <bool kRefs, char... Cs>
inline const char* FindSpecialSse2(const char* first, const char* p, const char* end) {
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  auto mask = [](__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); };
  if (p == first && p < end) {  // no byte before it to read
    if (IsSpecialByte<Cs...>(*p)) return p;
    ++p;
  }
  while (end - p >= 20) {
    const __m128i v = load(p);
    // Signed: the bytes from 0x80 up are negative, so one compare finds
    // them together with the control characters.
    __m128i quick =
        _mm_andnot_si128(_mm_or_si128(_mm_or_si128(eq(v, '\n'), eq(v, '\r')), eq(v, '\t')),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    ((quick = _mm_or_si128(quick, eq(v, Cs))), ...);
    uint32_t stops = mask(quick);
    if (stops == 0) {
      p += 16;
      continue;
    }
    // A closer look at this step only: what passes it needs no stop. Each
    // kind is looked at only when the step holds it.
    uint32_t pass = 0;
    if (mask(v) & stops) {
      const __m128i prev = load(p - 1), next = load(p + 1);
      auto lead = [](__m128i b) {  // 0xC2..0xDF
        return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(-63)),
                             _mm_cmplt_epi8(b, _mm_set1_epi8(-32)));
      };
      auto cont = [](__m128i b) { return _mm_cmplt_epi8(b, _mm_set1_epi8(-64)); };  // 0x80..0xBF
      pass = mask(
          _mm_or_si128(_mm_and_si128(lead(v), cont(next)), _mm_and_si128(cont(v), lead(prev))));
    }
    if constexpr (kRefs) {
      if (const uint32_t amps = mask(eq(v, '&'))) {
        const __m128i next = load(p + 1), n2 = load(p + 2), n3 = load(p + 3), n4 = load(p + 4);
        const __m128i lt_gt = _mm_and_si128(_mm_or_si128(eq(next, 'l'), eq(next, 'g')),
                                            _mm_and_si128(eq(n2, 't'), eq(n3, ';')));
        const __m128i amp = _mm_and_si128(_mm_and_si128(eq(next, 'a'), eq(n2, 'm')),
                                          _mm_and_si128(eq(n3, 'p'), eq(n4, ';')));
        pass |= amps & mask(_mm_or_si128(lt_gt, amp));
      }
    }
    stops &= ~pass;
    if (stops != 0) return p + std::countr_zero(stops);
    p += 16;
  }
  return ScanTail<Cs...>(first, p, end);
}

// AVX2: 32 bytes per step, the rest by the SSE2 loop. Chosen at run time, so
// the compiler is told about AVX2 for these functions alone.
namespace avx2 {

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Load(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Eq(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}
// Signed: the bytes from 0x80 up are below 0.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Below(__m256i v, signed char c) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(c), v);
}
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t Mask(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Lead(__m256i b) {  // 0xC2..0xDF
  return _mm256_and_si256(_mm256_cmpgt_epi8(b, _mm256_set1_epi8(-63)), Below(b, -32));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Cont(__m256i b) {  // 0x80..0xBF
  return Below(b, -64);
}

}  // namespace avx2

template <bool kRefs, char... Cs>
[[gnu::target("avx2")]] const char* FindSpecialAvx2(const char* first, const char* p,
                                                    const char* end) {
  using namespace avx2;
  if (p == first && p < end) {  // no byte before it to read
    if (IsSpecialByte<Cs...>(*p)) return p;
    ++p;
  }
  while (end - p >= 36) {
    const __m256i v = Load(p);
    __m256i quick = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_or_si256(Eq(v, '\n'), Eq(v, '\r')), Eq(v, '\t')), Below(v, 0x20));
    ((quick = _mm256_or_si256(quick, Eq(v, Cs))), ...);
    uint32_t stops = Mask(quick);
    if (stops == 0) {
      p += 32;
      continue;
    }
    uint32_t pass = 0;
    if (Mask(v) & stops) {
      const __m256i prev = Load(p - 1), next = Load(p + 1);
      pass = Mask(_mm256_or_si256(_mm256_and_si256(Lead(v), Cont(next)),
                                  _mm256_and_si256(Cont(v), Lead(prev))));
    }
    if constexpr (kRefs) {
      if (const uint32_t amps = Mask(Eq(v, '&'))) {
        const __m256i next = Load(p + 1), n2 = Load(p + 2), n3 = Load(p + 3), n4 = Load(p + 4);
        const __m256i lt_gt = _mm256_and_si256(_mm256_or_si256(Eq(next, 'l'), Eq(next, 'g')),
                                               _mm256_and_si256(Eq(n2, 't'), Eq(n3, ';')));
        const __m256i amp = _mm256_and_si256(_mm256_and_si256(Eq(next, 'a'), Eq(n2, 'm')),
                                             _mm256_and_si256(Eq(n3, 'p'), Eq(n4, ';')));
        pass |= amps & Mask(_mm256_or_si256(lt_gt, amp));
      }
    }
    stops &= ~pass;
    if (stops != 0) return p + std::countr_zero(stops);
    p += 32;
  }
  return FindSpecialSse2<kRefs, Cs...>(first, p, end);
}

#endif

// The closing quote of a short plain attribute value that starts at p: when
// the 32 bytes from p hold the quote before any byte that needs a look (a
// control character, a byte above 0x7F, "<", "&"), the quote's place;
// nullptr otherwise, and the full scan decides. Most values in reports are
// such (names, times, paths), and this look costs less than setting up the
// scan.
inline const char* PlainValueEnd(const char* p, const char* end, char quote) {
  if (end - p < 32) return nullptr;
#if defined(__x86_64__)
  for (const char* at = p; at < p + 32; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(quote)),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      const char* stop = at + std::countr_zero(mask);
      return *stop == quote ? stop : nullptr;
    }
  }
  return nullptr;
#else
  for (const char* at = p; at < p + 32; at++) {
    const auto u = static_cast<unsigned char>(*at);
    if (*at == quote) return at;
    if (u < 0x20 || u >= 0x80 || *at == '<' || *at == '&') return nullptr;
  }
  return nullptr;
#endif
}

template <bool kRefs, char... Cs>
inline const char* FindSpecial(const char* first, const char* p, const char* end) {
#if defined(__x86_64__)
  if (kHasAvx2 && end - p >= 64) return FindSpecialAvx2<kRefs, Cs...>(first, p, end);
  return FindSpecialSse2<kRefs, Cs...>(first, p, end);
#else
  return FindSpecialPortable<kRefs, Cs...>(first, p, end);
#endif
}

}  // namespace valmor::text::xml::internal

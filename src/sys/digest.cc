/*
 * Computes a 64-bit digest in one pass: whole stripes go through four lanes, the lanes are folded
 * into one value together with the length, the leftover bytes are added, and Mix spreads the
 * result over all bits. The arithmetic is unsigned and wraps on purpose.
 */
#include "sys/digest.h"

#include <cstring>

namespace valmor::sys {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;

constexpr uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Load(const unsigned char* p) {
  uint64_t v;
  // The copy makes a load from any alignment valid.
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Round(uint64_t lane, uint64_t word) { return Rotl(lane + word * kP2, 31) * kP1; }

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t Digest(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  uint64_t a = kP1 + kP2, b = kP2, c = 0, d = 0 - kP1;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = Round(a, Load(p + i));
    b = Round(b, Load(p + i + 8));
    c = Round(c, Load(p + i + 16));
    d = Round(d, Load(p + i + 24));
  }
  uint64_t h = Rotl(a, 1) + Rotl(b, 7) + Rotl(c, 12) + Rotl(d, 18) + n;
  // For 45 bytes, one stripe takes 32, this loop one word of 8, and the next the last 5 singly.
  for (; i + 8 <= n; i += 8) h = Rotl(h ^ Round(0, Load(p + i)), 27) * kP1 + kP3;
  for (; i < n; i++) h = Rotl(h ^ (p[i] * kP3), 11) * kP1;
  return Mix(h);
}

}  // namespace valmor::sys

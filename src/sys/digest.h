#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace valmor::sys {

// A big report file is sent by reading it a second time; what was read the
// first time is remembered as a digest of each block of this many bytes,
// counted from the file's start, and every block is checked again as it is
// sent. Small enough that a block is checked before any byte of it leaves,
// big enough that the table of a 4 GB file stays small (128 KiB).
inline constexpr size_t kDigestBlock = size_t{256} << 10;

// A 64-bit digest of bytes, at about the speed of memory: four independent
// lanes of multiply and rotate over 32-byte stripes, then the rest. Not for
// adversaries: it tells a block whose bytes changed since it was read from
// the same block unchanged.
uint64_t Digest(std::string_view bytes);

}  // namespace valmor::sys

#pragma once

// Test helper: the stretch of a file whose bytes are content, with the
// digests a scan of them takes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/digest.h"
#include "sys/spool.h"

namespace valmor::sys {

inline FileRange RangeOf(const std::string& path, std::string_view content, uint64_t begin,
                         uint64_t end) {
  FileRange range{path, begin, end, content.size(), {}};
  if (begin == end) return range;
  for (uint64_t k = begin / kDigestBlock; k <= (end - 1) / kDigestBlock; k++) {
    const uint64_t at = k * kDigestBlock;
    range.digests.push_back(
        Digest(content.substr(at, std::min<uint64_t>(kDigestBlock, content.size() - at))));
  }
  return range;
}

}  // namespace valmor::sys

#pragma once

// Test helpers: the stretch of a file whose bytes are content, with the
// digests a scan of them takes; a body's bytes read back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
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

// Copies up to n bytes of spool from offset into buf: their count, fewer
// than n only at the end. With a fresh Reader each time.
inline base::Result<size_t> ReadAt(const Spool& spool, size_t offset, char* buf, size_t n) {
  Spool::Reader reader(spool);
  size_t done = 0;
  while (done < n) {
    base::Result<size_t> got = reader.ReadAt(offset + done, buf + done, n - done);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// All the bytes of spool.
inline base::Result<std::string> ReadAll(const Spool& spool) {
  std::string all(spool.size(), '\0');
  base::Result<size_t> got = ReadAt(spool, 0, all.data(), all.size());
  if (!got.ok()) return got.error();
  return all;
}

}  // namespace valmor::sys

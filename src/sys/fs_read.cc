/*
 * Turns the system's short reads into full ones, sequential or at an offset: each loop goes on
 * until n bytes have come, the file ends or a read fails.
 */
#include <cerrno>

#include "sys/fs.h"
#include "sys/fs_platform.h"

namespace valmor::sys::fs {

base::Result<size_t> File::ReadInto(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    int err = 0;
    const ptrdiff_t k = internal::ReadSome(fd_, read_, dst + got, n - got, err);
    if (k < 0 && err == EINTR) continue;
    if (k < 0) return internal::PathError("read", path_, err);
    if (k == 0) break;
    got += static_cast<size_t>(k);
    // Advanced with each part, so that read_ still matches the file's place when a later read
    // fails.
    read_ += static_cast<size_t>(k);
  }
  return got;
}

base::Result<size_t> File::ReadAt(uint64_t offset, char* dst, size_t n) const {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> k = internal::ReadSomeAt(fd_, path_, offset + got, dst + got, n - got);
    if (!k.ok()) return k.error();
    // The file's end: 8 bytes asked for at the last byte return 1.
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace valmor::sys::fs

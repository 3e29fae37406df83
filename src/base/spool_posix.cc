/*
 * Provides the memory file behind a spool, and wraps write and pread so that interrupted calls are
 * retried and errors come back as errno values.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/spool_platform.h"

namespace valmor::base::spool_internal {

int OpenMemoryFile() {
#ifdef __linux__
  const int fd = memfd_create("valmor-body", MFD_CLOEXEC);
  if (fd >= 0) return fd;
  // An older kernel, or one built without memfd: an unnamed file on tmpfs
  // does the same.
  return open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  return -1;
#endif
}

int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // Without this case, a write that takes nothing would repeat forever.
    if (put == 0) return ENOSPC;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

ptrdiff_t ReadAt(int fd, size_t offset, char* buf, size_t n, int& err) {
  ssize_t got;
  do {
    // pread leaves the file position alone, so a later WriteAll still appends at the end.
    got = pread(fd, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  err = errno;
  return got;
}

void Close(int fd) { close(fd); }

}  // namespace valmor::base::spool_internal

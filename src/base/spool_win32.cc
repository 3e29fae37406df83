#include <cerrno>

#include "base/spool_platform.h"

namespace valmor::base::spool_internal {

// No memory file here: a spool keeps its bytes in memory, and none of the
// calls below is reached.

int OpenMemoryFile() { return -1; }

int WriteAll(int, const char*, size_t) { return EBADF; }

ptrdiff_t ReadAt(int, size_t, char*, size_t, int& err) {
  err = EBADF;
  return -1;
}

void Close(int) {}

}  // namespace valmor::base::spool_internal

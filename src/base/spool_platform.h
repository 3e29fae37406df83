#pragma once

// The seam of base/spool between its portable part and the calls into the
// system. Not for use outside base/spool.

#include <cstddef>

namespace valmor::base::spool_internal {

// A new, empty memory file open for reading and writing; -1 when the
// system has none to give.
int OpenMemoryFile();
// Writes all n bytes at the file's end: 0, or the errno value.
int WriteAll(int fd, const char* data, size_t n);
// At most n bytes from offset: their count, 0 at the end, or -1 with the
// errno value in err.
ptrdiff_t ReadAt(int fd, size_t offset, char* buf, size_t n, int& err);
void Close(int fd);

}  // namespace valmor::base::spool_internal

#include <sys/mman.h>

#include <cstddef>

#include "sys/spool_platform.h"

namespace valmor::sys::spool_internal {

char* Resize(char* old, size_t old_size, size_t size) {
  void* block;
  if (old == nullptr) {
    block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // The kernel moves the page tables, not the bytes.
    block = mremap(old, old_size, size, MREMAP_MAYMOVE);
  }
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Where the system leaves huge pages to the program's choice. Refused
  // (no such pages here), it changes nothing.
  madvise(block, size, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(block);
}

void Free(char* block, size_t size) { munmap(block, size); }

}  // namespace valmor::sys::spool_internal

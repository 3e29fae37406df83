#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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

void Release(char* at, size_t n) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + n) / page * page;
  // Private anonymous memory: its pages come back as zeros if touched again.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void Free(char* block, size_t size) { munmap(block, size); }

}  // namespace valmor::sys::spool_internal

/*
 * Keeps the block on the C heap; a failed realloc leaves old intact.
 */
#include <cstdlib>

#include "sys/spool_platform.h"

namespace valmor::sys::spool_internal {

char* Resize(char* old, size_t, size_t size) { return static_cast<char*>(std::realloc(old, size)); }

void Free(char* block, size_t) { std::free(block); }

}  // namespace valmor::sys::spool_internal

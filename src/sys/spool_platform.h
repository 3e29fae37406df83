#pragma once

// The seam of sys/spool between its portable part and the calls into the
// system. Not for use outside sys/spool.

#include <cstddef>

namespace valmor::sys::spool_internal {

// How a spool's block grows: a multiple of this.
inline constexpr size_t kGrain = size_t{2} << 20;

// A block of size bytes (a multiple of kGrain) that holds the first
// old_size bytes of old (nullptr: none yet), which is given up; or nullptr,
// with old left as it was, when there is no memory for it.
char* Resize(char* old, size_t old_size, size_t size);
// Gives back a block that Resize made.
void Free(char* block, size_t size);

}  // namespace valmor::sys::spool_internal

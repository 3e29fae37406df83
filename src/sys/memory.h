#pragma once

// What the system tells of memory: how much more this process may take, and
// bringing fresh memory into use ahead of its writer.

#include <cstddef>

namespace valmor::sys {

// How much more memory this process may take before the system has to
// reclaim it by force; unknown is unlimited.
size_t AvailableMemory();

// For tests: while one lives, AvailableMemory answers bytes, as on a
// machine with that much left.
class FakeAvailableMemory {
 public:
  explicit FakeAvailableMemory(size_t bytes);
  ~FakeAvailableMemory();
  FakeAvailableMemory(const FakeAvailableMemory&) = delete;
  FakeAvailableMemory& operator=(const FakeAvailableMemory&) = delete;

 private:
  size_t before_;
};

// Brings fresh memory that is about to be written into use (the faults and
// the clearing of its pages) ahead of the writer; false where the system
// can't, so that the caller stops trying.
bool PrepareForWrite(char* at, size_t n);

}  // namespace valmor::sys

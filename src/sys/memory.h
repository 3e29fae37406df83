#pragma once

// What the system tells of memory: how much more this process may take.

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

}  // namespace valmor::sys

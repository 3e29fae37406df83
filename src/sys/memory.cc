#include "sys/memory.h"

#include <atomic>
#include <utility>

#include "sys/memory_platform.h"

namespace valmor::sys {

namespace {

// The stand-in's answer; 0: none.
std::atomic<size_t> faked{0};

}  // namespace

size_t AvailableMemory() {
  if (const size_t fake = faked.load(std::memory_order_relaxed)) return fake;
  return memory_internal::SystemAvailable();
}

FakeAvailableMemory::FakeAvailableMemory(size_t bytes)
    : before_(faked.exchange(bytes == 0 ? 1 : bytes)) {}
FakeAvailableMemory::~FakeAvailableMemory() { faked.store(before_); }

}  // namespace valmor::sys

#pragma once

// The seam of sys/memory between its portable part (the stand-in for tests)
// and the system's probe. Not for use outside sys/memory.

#include <cstddef>
#include <string_view>

namespace valmor::sys::memory_internal {

// What the system tells: how much more memory this process may take.
size_t SystemAvailable();

// Linux: the same from the texts of /proc/meminfo and of the cgroup's
// memory.max, memory.current and memory.stat, each empty where it could
// not be read.
struct LinuxTexts {
  std::string_view meminfo, max, current, stat;
};
size_t AvailableFrom(const LinuxTexts& texts);

}  // namespace valmor::sys::memory_internal

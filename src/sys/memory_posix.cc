#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sys/memory.h"

namespace valmor::sys {

namespace {

// Reads the decimal number at the start of text into value.
bool ParseSize(std::string_view text, size_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end != text.data();
}

// The first bytes of a small pseudo-file such as /proc/meminfo.
std::string ReadSmall(const char* path) {
  char buf[4096];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool PrepareForWrite(char* at, size_t n) {
#ifdef MADV_POPULATE_WRITE
  // From the start of at's page: populating changes no byte already there.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at) & ~uintptr_t{4095};
  const size_t len = reinterpret_cast<uintptr_t>(at) + n - begin;
  return madvise(reinterpret_cast<void*>(begin), len, MADV_POPULATE_WRITE) == 0;
#else
  (void)at;
  (void)n;
  return false;
#endif
}

// The machine's available memory, and the room left under the memory limit
// of our cgroup when there is one. An address-space limit shows up as a
// failed allocation anyway.
size_t AvailableMemory() {
  size_t available = std::numeric_limits<size_t>::max();
  const std::string meminfo = ReadSmall("/proc/meminfo");
  constexpr std::string_view kKey = "MemAvailable:";
  if (const size_t at = meminfo.find(kKey); at != std::string::npos) {
    std::string_view rest = std::string_view(meminfo).substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    size_t kib;
    if (ParseSize(rest, kib)) available = kib * 1024;
  }
  size_t max, current;
  if (ParseSize(ReadSmall("/sys/fs/cgroup/memory.max"), max) &&
      ParseSize(ReadSmall("/sys/fs/cgroup/memory.current"), current)) {
    available = std::min(available, max > current ? max - current : 0);
  }
  return available;
}

}  // namespace valmor::sys

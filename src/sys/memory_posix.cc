#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sys/memory.h"
#include "sys/memory_platform.h"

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

// The value after key, at the start of a line of text, spaces skipped;
// empty when there is no such line.
std::string_view Field(std::string_view text, std::string_view key) {
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view rest = text.substr(at + key.size());
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t' && key.back() != ':')) continue;
    return rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()));
  }
  return {};
}

}  // namespace

namespace memory_internal {

// The machine's available memory, and the room left under the memory limit
// of our cgroup when there is one. An address-space limit shows up as a
// failed allocation anyway.
size_t SystemAvailable() {
  const std::string meminfo = ReadSmall("/proc/meminfo");
  const std::string max = ReadSmall("/sys/fs/cgroup/memory.max");
  const std::string current = ReadSmall("/sys/fs/cgroup/memory.current");
  const std::string stat = ReadSmall("/sys/fs/cgroup/memory.stat");
  return AvailableFrom({meminfo, max, current, stat});
}

// The cgroup's usage counts the page cache of whatever ran in it (a build's
// files, say): its inactive part is given back at the first need, so it is
// room, not use.
size_t AvailableFrom(const LinuxTexts& texts) {
  size_t available = std::numeric_limits<size_t>::max();
  size_t kib;
  if (ParseSize(Field(texts.meminfo, "MemAvailable:"), kib)) available = kib * 1024;
  size_t max, current;
  if (ParseSize(texts.max, max) && ParseSize(texts.current, current)) {
    size_t cache;
    if (ParseSize(Field(texts.stat, "inactive_file"), cache)) current -= std::min(cache, current);
    available = std::min(available, max > current ? max - current : 0);
  }
  return available;
}

}  // namespace memory_internal

}  // namespace valmor::sys

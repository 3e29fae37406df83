// The tight floor of the end-to-end benchmark: copies the files named on
// standard input (NUL-separated) to standard output, in that order, through
// one buffer that is reused for every file, as a copy with no allocation per
// file would. GNU cat allocates per file on this system, which makes it a
// slow floor for many small files.
//
//   tight_floor_bench < list > out

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool WriteAll(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main() {
  const std::string list((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  std::vector<char> buf(size_t{1} << 20);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    const std::string path = list.substr(at, end - at);
    at = end + 1;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    for (;;) {
      const ssize_t got = read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(stderr, "read %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
      }
      if (got == 0) break;
      if (!WriteAll(buf.data(), static_cast<size_t>(got))) {
        std::fprintf(stderr, "write: %s\n", std::strerror(errno));
        return 1;
      }
    }
    close(fd);
  }
  return 0;
}

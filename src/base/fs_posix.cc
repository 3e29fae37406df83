#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/fs.h"
#include "base/fs_platform.h"
#include "base/path.h"

namespace valmor::base::fs {

namespace internal {

namespace {

class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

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

std::string ErrnoReason(int err) { return std::strerror(err); }

Error ListDir(const std::string& path, bool follow, std::vector<Listed>& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return PathError("open", path, errno);
  DirStream dir(fdopendir(fd));
  if (!dir.get()) {
    const int err = errno;
    close(fd);
    return PathError("open", path, err);
  }
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (!ent) {
      if (errno != 0) return PathError("readdir", path, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    bool is_regular = ent->d_type == DT_REG;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return PathError("lstat", path::Join({path, name}), errno);
      }
      is_dir = S_ISDIR(st.st_mode);
      is_regular = S_ISREG(st.st_mode);
    }
    out.push_back(Listed{std::string(name), is_dir, is_regular});
  }
  return Error();
}

// With FileTypes::kRegular a FIFO, socket or device is refused before open,
// and again after it, in case it took the place of a regular file in
// between: the open itself is non-blocking, so such a swap can't make it
// wait for a writer. kRegularListed saves the first check, which the
// directory's listing has made.
Error OpenForRead(const std::string& path, FileTypes types, int& fd, size_t& size) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (types != FileTypes::kAny) {
    struct stat st;
    if (types == FileTypes::kRegular && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return NotRegular(path);
    }
    flags |= O_NONBLOCK | O_NOCTTY;
  }
  fd = open(path.c_str(), flags);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (types != FileTypes::kAny) {
    if (!known) return PathError("stat", path, errno);
    // Reads of a regular file ignore O_NONBLOCK, so it stays: dropping it
    // would cost two more system calls a file.
    if (!S_ISREG(st.st_mode)) return NotRegular(path);
  }
  size = known && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  return Error();
}

ptrdiff_t ReadSome(int fd, char* buf, size_t n, int& err) {
  const ssize_t got = read(fd, buf, n);
  err = errno;
  return got;
}

void Close(int fd) { close(fd); }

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

}  // namespace internal

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return internal::PathError("stat", path, errno);
  return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
}

}  // namespace valmor::base::fs

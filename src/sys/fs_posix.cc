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

#include "sys/fs.h"
#include "sys/fs_platform.h"
#include "sys/path.h"

namespace valmor::sys::fs {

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

}  // namespace

std::string ErrnoReason(int err) { return std::strerror(err); }

base::Error ListDir(const std::string& path, bool follow, std::vector<Listed>& out) {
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
  return base::Error();
}

// With FileTypes::kRegular a FIFO, socket or device is refused before open,
// and again after it, in case it took the place of a regular file in
// between: the open itself is non-blocking, so such a swap can't make it
// wait for a writer. kRegularListed saves the first check, which the
// directory's listing has made.
base::Error OpenForRead(const std::string& path, FileTypes types, int& fd, base::Offset& size) {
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
  size = known && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<base::Offset>(st.st_size) : 0;
  return base::Error();
}

// read and pread keep apart: the place that read goes on from is never
// moved by pread.
ptrdiff_t ReadSome(int fd, base::Offset, char* buf, size_t n, int& err) {
  const ssize_t got = read(fd, buf, n);
  err = errno;
  return got;
}

base::Result<size_t> ReadSomeAt(int fd, const std::string& path, base::Offset offset, char* buf,
                                size_t n) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  for (;;) {
    const ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathError("read", path, errno);
  }
}

// pread on one descriptor from several threads does not serialise: a copy
// only keeps the two Files' lifetimes apart.
int Reopen(int fd, int& err) {
  const int twin = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  err = errno;
  return twin;
}

void Close(int fd) { close(fd); }

}  // namespace internal

base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return internal::PathError("stat", path, errno);
  return FileInfo{S_ISDIR(st.st_mode), static_cast<base::Offset>(std::max<off_t>(st.st_size, 0))};
}

}  // namespace valmor::sys::fs

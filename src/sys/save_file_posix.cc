#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sys/fs_platform.h"
#include "sys/save_file.h"

namespace valmor::sys {

using fs::internal::PathError;

base::Result<NewFile> NewFile::Beside(const std::string& path) {
  // The same directory, so that the rename stays within one file system.
  // A name of this process's own; one left by a process of the same id
  // that died mid-write is stepped over, never written into.
  const std::string stem = path + ".tmp-" + std::to_string(getpid());
  for (int n = 0;; n++) {
    const std::string temp = n == 0 ? stem : stem + "-" + std::to_string(n);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return NewFile(path, temp, fd);
    if (errno != EEXIST || n == 99) return PathError("create", path, errno);
  }
}

void NewFile::Discard() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

base::Error NewFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      Discard();
      return PathError("write", path_, err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error NewFile::Commit() {
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    close(fd);
    Discard();
    return PathError("write", path_, err);
  }
  if (close(fd) != 0) {
    const int err = errno;
    Discard();
    return PathError("write", path_, err);
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return PathError("rename", path_, err);
  }
  temp_.clear();
  return base::Error();
}

}  // namespace valmor::sys

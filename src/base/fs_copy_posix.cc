#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_copy.h"
#include "base/fs_platform.h"

namespace valmor::base::fs {

namespace {

// Copied this much at a time; before each step, what memory the machine has
// left is asked, as a read into a buffer of ours would.
constexpr size_t kStep = size_t{64} << 20;

}  // namespace

MappedCopy::~MappedCopy() {
  Unmap();
  if (fd_ >= 0) close(fd_);
}

void MappedCopy::Unmap() {
  if (map_) munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

std::optional<Result<std::string_view>> MappedCopy::Load(File& file) {
#ifndef __linux__
  unavailable_ = true;
#endif
  if (unavailable_) return std::nullopt;
  Unmap();
#ifdef __linux__
  if (fd_ < 0) fd_ = memfd_create("valmor-copy", MFD_CLOEXEC);
#endif
  if (fd_ < 0) {
    unavailable_ = true;
    return std::nullopt;
  }
  // From the start of the memory file: what an earlier copy left beyond
  // this one's end is never mapped.
  if (lseek(fd_, 0, SEEK_SET) != 0) return internal::PathError("read", file.path(), errno);
  size_t len = 0;
  for (;;) {
    if (kStep > internal::AvailableMemory()) {
      return internal::PathError("read", file.path(), ENOMEM);
    }
    const ssize_t n = sendfile(fd_, file.fd_, nullptr, kStep);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && len == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // A file that can't be spliced (some special file systems): read as
      // usual, from where it stands, for nothing was taken from it.
      return std::nullopt;
    }
    if (n < 0) return internal::PathError("read", file.path(), errno);
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  file.read_ += len;
  if (len == 0) return std::string_view();
  void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
  if (map == MAP_FAILED) return internal::PathError("read", file.path(), errno);
  map_ = map;
  mapped_ = len;
  return std::string_view(static_cast<const char*>(map), len);
}

}  // namespace valmor::base::fs

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs_copy.h"
#include "base/fs_platform.h"

namespace valmor::base::fs {

namespace {

// Copied this much at a time; before each step, what memory the machine has
// left is asked, as a read into a buffer of ours would.
constexpr size_t kStep = size_t{64} << 20;
// A streamed copy hands over this much at a time: big enough that the
// hand-overs cost nothing, small enough that the reader starts soon.
constexpr size_t kPart = size_t{4} << 20;

}  // namespace

MappedCopy::~MappedCopy() {
  Unmap();
  if (fd_ >= 0) close(fd_);
}

Error MappedCopy::Empty(const File& file) {
  // The last copy's pages go back before this one takes new ones: what is
  // held is the file in hand, never the biggest one met so far. New pages
  // of a memory file that a copy fills whole are not cleared, so they cost
  // little more than kept ones.
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
    return internal::PathError("read", file.path(), errno);
  }
  return Error();
}

void MappedCopy::Unmap() {
  if (map_) munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

bool MappedCopy::Ready() {
#ifndef __linux__
  unavailable_ = true;
#endif
  if (unavailable_) return false;
  Unmap();
#ifdef __linux__
  if (fd_ < 0) fd_ = memfd_create("valmor-copy", MFD_CLOEXEC);
#endif
  if (fd_ < 0) unavailable_ = true;
  return !unavailable_;
}

std::optional<Result<std::string_view>> MappedCopy::Load(File& file) {
  if (!Ready()) return std::nullopt;
  if (Error err = Empty(file)) return err;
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

std::optional<Error> MappedCopy::Stream(File& file, const Consume& consume) {
  const size_t told = file.size_ - std::min(file.size_, file.read_);
  if (told == 0 || !Ready()) return std::nullopt;
  if (told > internal::AvailableMemory()) return internal::PathError("read", file.path(), ENOMEM);
  if (Error err = Empty(file)) return err;
  // The whole size is mapped at once, the same address all along; only
  // the bytes copied so far are ever touched, so the pages beyond the
  // memory file's end do no harm.
  void* map = mmap(nullptr, told, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return internal::PathError("read", file.path(), errno);
  map_ = map;
  mapped_ = told;
  const char* data = static_cast<const char*>(map);

  std::mutex mu;
  std::condition_variable cv;
  size_t copied = 0;  // guarded by mu
  bool done = false;  // guarded by mu
  bool stop = false;  // guarded by mu
  int copy_err = 0;   // guarded by mu
  const int from = file.fd_;
  auto copy = [&] {
    size_t at = 0;
    int err = 0;
    while (at < told) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) break;
      }
      const ssize_t n = sendfile(fd_, from, nullptr, std::min(kPart, told - at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      // Brought into the page tables in one call, so that the reader does
      // not fault them in one by one.
      madvise(const_cast<char*>(data) + (at & ~size_t{4095}), at % 4096 + static_cast<size_t>(n),
              MADV_POPULATE_READ);
      at += static_cast<size_t>(n);
      {
        std::lock_guard<std::mutex> lock(mu);
        copied = at;
      }
      cv.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      copy_err = err;
      done = true;
    }
    cv.notify_one();
  };
  std::thread helper;
  try {
    helper = std::thread(copy);
  } catch (const std::system_error&) {
    copy();  // no thread to spare: the copy first, then the reading
  }
  auto finish = [&](Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    if (helper.joinable()) helper.join();
    return err;
  };

  size_t have = 0;
  for (;;) {
    size_t now;
    bool over;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done || copied > have; });
      now = copied;
      over = done;
    }
    if (over) break;
    if (Error err = consume(std::string_view(data, now), false, false)) return finish(err);
    have = now;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  if (helper.joinable()) helper.join();
  if (copy_err) return internal::PathError("read", file.path(), copy_err);
  file.read_ += copied;

  // Whether the file ended where its size said: should it have grown, the
  // rest is copied here, and everything is given again, mapped anew.
  size_t total = copied;
  for (;;) {
    if (total > copied && kStep > internal::AvailableMemory()) {
      return internal::PathError("read", file.path(), ENOMEM);
    }
    const ssize_t n = sendfile(fd_, from, nullptr, kStep);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return internal::PathError("read", file.path(), errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
    file.read_ += static_cast<size_t>(n);
  }
  if (total == copied) return consume(std::string_view(data, copied), true, false);
  Unmap();
  void* again = mmap(nullptr, total, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
  if (again == MAP_FAILED) return internal::PathError("read", file.path(), errno);
  map_ = again;
  mapped_ = total;
  return consume(std::string_view(static_cast<const char*>(again), total), true, true);
}

}  // namespace valmor::base::fs

/*
 * Stores bytes appended through Write and serves them back by offset from one of three places: a
 * string, a borrowed view, or a memory file fed through a staging string. With a file, Write
 * gathers bytes in mem_, Flush passes them to Put, and Put asks about available memory before it
 * writes. size_ counts the bytes accepted and file_size_ those in the file, so file reads work
 * only while the two are equal. A failed write or flush leaves its error in err_, which later ones
 * return at once.
 */
#include "base/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/format.h"
#include "base/fs_platform.h"
#include "base/spool_platform.h"

namespace valmor::base {

namespace {

// Small writes gather here before one system call takes them all; a write
// at least this long goes to the file at once.
constexpr size_t kStage = size_t{1} << 20;
// A file grows in memory that no allocation of ours accounts for: every so
// many bytes, what the machine has left is asked first, so that a body too
// big for it ends with an error rather than with the kernel's killer.
constexpr size_t kCheckStep = size_t{64} << 20;

}  // namespace

Spool Spool::Create() {
  Spool spool;
  spool.fd_ = spool_internal::OpenMemoryFile();
  return spool;
}

Spool Spool::Over(std::string_view bytes) {
  Spool spool;
  spool.over_ = bytes;
  spool.is_view_ = true;
  spool.size_ = bytes.size();
  return spool;
}

// Leaving -1 in the source means exactly one spool closes the descriptor.
Spool::Spool(Spool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mem_(std::move(other.mem_)),
      over_(other.over_),
      is_view_(other.is_view_),
      size_(other.size_),
      file_size_(other.file_size_),
      checked_to_(other.checked_to_),
      err_(std::move(other.err_)) {}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) spool_internal::Close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    mem_ = std::move(other.mem_);
    over_ = other.over_;
    is_view_ = other.is_view_;
    size_ = other.size_;
    file_size_ = other.file_size_;
    checked_to_ = other.checked_to_;
    err_ = std::move(other.err_);
  }
  return *this;
}

Spool::~Spool() {
  if (fd_ >= 0) spool_internal::Close(fd_);
}

Error Spool::Fail(int err) {
  err_ = NewError(std::strerror(err));
  return err_;
}

Error Spool::Write(std::string_view bytes) {
  if (err_) return err_;
  if (is_view_) return Fail(EBADF);
  try {
    if (fd_ < 0) {
      mem_.append(bytes);
      size_ += bytes.size();
      return Error();
    }
    // With 1,000,000 bytes staged, 40,000 more stay under 1,048,576 and are only copied; 60,000
    // more would not, so the stage is flushed first.
    if (mem_.size() + bytes.size() <= kStage) {
      if (mem_.capacity() < kStage) mem_.reserve(kStage);
      mem_.append(bytes);
      size_ += bytes.size();
      return Error();
    }
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  } catch (const std::length_error&) {
    return Fail(ENOMEM);
  }
  if (Error err = Flush()) return err;
  // This recursion goes one level deep: Flush has emptied mem_, so fewer than kStage bytes now
  // pass the staging test.
  if (bytes.size() < kStage) return Write(bytes);
  if (Error err = Put(bytes)) return err;
  size_ += bytes.size();
  return Error();
}

Error Spool::Flush() {
  if (err_) return err_;
  if (fd_ < 0 || mem_.empty()) return Error();
  if (Error err = Put(mem_)) return err;
  mem_.clear();
  return Error();
}

Error Spool::Put(std::string_view bytes) {
  // The first 1 MiB write finds checked_to_ at 0, asks for 64 MiB and moves the mark there; the
  // next 63 writes of that size skip the query.
  if (file_size_ + bytes.size() > checked_to_) {
    const size_t step = std::max(bytes.size(), kCheckStep);
    if (step > fs::internal::AvailableMemory()) return Fail(ENOMEM);
    checked_to_ = file_size_ + step;
  }
  if (const int err = spool_internal::WriteAll(fd_, bytes.data(), bytes.size())) return Fail(err);
  file_size_ += bytes.size();
  return Error();
}

Result<size_t> Spool::ReadAt(size_t offset, char* buf, size_t n) const {
  if (offset >= size_) return size_t{0};
  // The test above keeps this subtraction from wrapping, and clamping this way avoids computing
  // offset + n, which could overflow for a large n.
  n = std::min(n, size_ - offset);
  if (is_view_ || fd_ < 0) {
    std::memcpy(buf, (is_view_ ? over_.data() : mem_.data()) + offset, n);
    return n;
  }
  if (file_size_ != size_) return NewError("spool read before it was flushed");
  size_t done = 0;
  // One read may return fewer bytes than asked, so the loop goes on until n are in; a count of 0
  // before that means the file is shorter than size_.
  while (done < n) {
    int err = 0;
    const ptrdiff_t got = spool_internal::ReadAt(fd_, offset + done, buf + done, n - done, err);
    if (got < 0) return NewError(std::strerror(err));
    if (got == 0) return Errorf("spool ends at %d of %d bytes", offset + done, size_);
    done += static_cast<size_t>(got);
  }
  return n;
}

Result<std::string> Spool::ReadAll() const {
  std::string all(size_, '\0');
  Result<size_t> got = ReadAt(0, all.data(), all.size());
  if (!got.ok()) return got.error();
  return all;
}

}  // namespace valmor::base

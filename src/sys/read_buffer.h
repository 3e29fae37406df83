#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace valmor::sys {

// The kernel copies a file's bytes out of the page cache fastest into a
// destination that stands at the same place within a 64-byte line as the
// file's offset: on some processors (AMD's, whose fast string copy is what
// the kernel uses) a destination out of step costs five to six times as
// much, 0.6 s a GB rather than 0.1 s. Reads of big files at block offsets
// go into memory that starts on a page.
inline constexpr size_t kReadAlign = 64;

inline bool InStepForRead(const char* dst, uint64_t offset) {
  return (reinterpret_cast<uintptr_t>(dst) - offset) % kReadAlign == 0;
}

// Bytes that start on a page, uninitialised. Throws std::bad_alloc, like
// new, when there is no memory for them.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(size_t size)
      : data_(static_cast<char*>(::operator new(size, kPage))), size_(size) {}

  char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  static constexpr std::align_val_t kPage{4096};
  struct Free {
    void operator()(char* p) const { ::operator delete(p, kPage); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

}  // namespace valmor::sys

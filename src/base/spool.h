#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace valmor::base {

// Bytes written once, front to back, then read back from any offset as
// often as needed: a request body, which a retry or a redirect sends again.
//
// The first write to a fresh page of the process costs a fault and the
// kernel's clearing of the page, which on some machines costs more than the
// copy that fills it. So on Linux the bytes go to a memory file (memfd),
// through one staging buffer that stays warm: the kernel copies them into
// pages of its own and no page of the process is faulted in per byte. They
// then cost shared memory (Shmem in /proc/meminfo, counted against a
// cgroup's limit) instead of resident pages. Where no such file can be made
// (Windows, a kernel without memfd), or for a spool made in memory, the
// bytes live in a string.
class Spool {
 public:
  // An empty spool in memory.
  Spool() = default;
  // An empty spool in a memory file where the system has one, else in memory.
  static Spool Create();
  // A spool of bytes held elsewhere, which must outlive it. Writing to it
  // fails.
  static Spool Over(std::string_view bytes);

  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Appends bytes. A failure (no memory left: ENOMEM's or ENOSPC's text)
  // is returned again by every later write.
  Error Write(std::string_view bytes);
  // Hands the staged bytes to the file: needed once, after the last Write
  // and before the first read.
  Error Flush();

  // The bytes written so far.
  size_t size() const { return size_; }
  // Whether the bytes live in this process's memory.
  bool in_memory() const { return fd_ < 0; }

  // Copies up to n bytes from offset into buf: their count, fewer than n
  // only at the end.
  Result<size_t> ReadAt(size_t offset, char* buf, size_t n) const;
  // All the bytes, copied into a string: for tests and small bodies.
  Result<std::string> ReadAll() const;

 private:
  Error Fail(int err);
  // Writes bytes straight to the file.
  Error Put(std::string_view bytes);

  int fd_ = -1;
  std::string mem_;        // in memory: the bytes; in a file: the staging buffer
  std::string_view over_;  // the bytes of a spool over bytes held elsewhere
  bool is_view_ = false;
  size_t size_ = 0;
  size_t file_size_ = 0;   // in a file: the bytes handed to it
  size_t checked_to_ = 0;  // in a file: the size up to which memory was checked
  Error err_;
};

}  // namespace valmor::base

#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace valmor::base::fs {

// A copy of a file's bytes in a memory file of its own, mapped for reading:
// the kernel copies them (copy_file_range), and the mapping brings in the
// pages that the copy filled, so that no fresh page of the process is
// faulted in and cleared per byte, as reading into a new buffer does. Only
// the copy is mapped, never the user's file, which another process may
// shorten under our feet. The memory file is kept for the next copy, and
// emptied when it begins.
//
// Linux only; elsewhere, and where the kernel has no memory file, Load
// answers std::nullopt and the caller reads the file as usual.
class MappedCopy {
 public:
  MappedCopy() = default;
  MappedCopy(const MappedCopy&) = delete;
  MappedCopy& operator=(const MappedCopy&) = delete;
  ~MappedCopy();

  // The rest of file, from where its reading stands to its end (more than
  // its size told, if it grew), valid until the next Load or the copy's
  // end; an error names the file, as File::Append's do.
  std::optional<Result<std::string_view>> Load(File& file);

  // Load, with the copy made on a second thread while this one reads what
  // has arrived: consume is called with the bytes so far (the same memory,
  // a longer view each time), the last time with final set. Should the file
  // turn out longer than its size told, consume is called once more from
  // the start with all of it, final, and restart set. An error that
  // consume returns ends the copy and is returned. For a regular file that
  // told its size.
  using Consume = std::function<Error(std::string_view bytes, bool final, bool restart)>;
  std::optional<Error> Stream(File& file, const Consume& consume);

 private:
  // Drops the mapping of the last Load and makes sure of the memory file;
  // false where there is none, for good.
  bool Ready();
  // Drops the mapping of the last Load.
  void Unmap();
  // Gives back the memory of the last copy and starts a new one.
  Error Empty(const File& file);

  int fd_ = -1;
  bool unavailable_ = false;
  void* map_ = nullptr;
  size_t mapped_ = 0;
};

}  // namespace valmor::base::fs

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "sys/spool.h"

namespace valmor::sys {

// A file written whole or not at all: the bytes go to a new file beside
// path, which takes path's place only once every byte is on disk. A reader
// of path sees the old file or the new one, never a part; a failure, or an
// object dropped before Commit, leaves path as it was and nothing beside it.
class NewFile {
 public:
  static base::Result<NewFile> Beside(const std::string& path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  base::Error Write(std::string_view bytes);
  // Flushes, closes and puts the file in path's place.
  base::Error Commit();

 private:
  NewFile(std::string path, std::string temp, intptr_t handle)
      : path_(std::move(path)), temp_(std::move(temp)), handle_(handle) {}
  void Discard();

  std::string path_;
  std::string temp_;
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows; -1: none
};

// Writes body to path whole or not at all, handing each piece to seen (if
// any) as it goes. Errors read "<op> <path>: <reason>"; a file of the body
// that changed since it was scanned is its sys::FileChangedError.
base::Error SaveSpool(const std::string& path, const Spool& body,
                      const std::function<void(std::string_view)>& seen = nullptr);

// Reads body front to back once, handing each piece to seen.
base::Error ReadSpool(const Spool& body, const std::function<void(std::string_view)>& seen);

}  // namespace valmor::sys

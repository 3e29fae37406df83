/*
 * Creates, writes and moves into place the temporary file behind NewFile, using Win32 handles. A
 * failure after creation discards the file and reports the target's path, not the temporary one.
 * After a failed Write, or any Commit, the handle is -1 and the object can take no more bytes.
 */
#include <windows.h>

#include <string>

#include "sys/fs_platform.h"
#include "sys/fs_win32.h"
#include "sys/save_file.h"

namespace valmor::sys {

using fs::internal::PathError;
using fs::internal::Reason;
using fs::internal::SystemPath;

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

base::Result<NewFile> NewFile::Beside(const std::string& path) {
  // The same directory, so that the move stays within one volume.
  // A name of this process's own; one left by a process of the same id
  // that died mid-write is stepped over, never written into.
  const std::string stem = path + ".tmp-" + std::to_string(GetCurrentProcessId());
  // Tries the stem, then "-1" to "-99"; only a name already taken leads to another try.
  for (int n = 0;; n++) {
    const std::string temp = n == 0 ? stem : stem + "-" + std::to_string(n);
    std::wstring wide;
    if (!SystemPath(temp, wide)) return PathError("create", path, "No such file or directory");
    // CREATE_NEW refuses an existing file, and share mode 0 keeps others from opening this one
    // while the handle is open.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile(path, temp, reinterpret_cast<intptr_t>(h));
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || n == 99) return PathError("create", path, Reason(code));
  }
}

// May run twice, after a failure and again from the destructor, so it resets both members.
void NewFile::Discard() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = -1;
  if (!temp_.empty()) {
    std::wstring wide;
    if (SystemPath(temp_, wide)) DeleteFileW(wide.c_str());
  }
  temp_.clear();
}

base::Error NewFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so each call asks for at most 1 GiB.
    const DWORD want =
        bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(AsHandle(handle_), bytes.data(), want, &done, nullptr)) {
      // The code is read before Discard, whose own system calls may overwrite it.
      const DWORD code = GetLastError();
      Discard();
      return PathError("write", path_, Reason(code));
    }
    bytes.remove_prefix(done);
  }
  return base::Error();
}

base::Error NewFile::Commit() {
  const HANDLE h = AsHandle(handle_);
  // From here h is closed by hand; clearing the member keeps Discard from closing it a second
  // time.
  handle_ = -1;
  if (!FlushFileBuffers(h)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    Discard();
    return PathError("write", path_, Reason(code));
  }
  // The handle was opened without sharing, so the move would fail while it is open.
  CloseHandle(h);
  std::wstring from, to;
  if (!SystemPath(temp_, from) || !SystemPath(path_, to)) {
    Discard();
    return PathError("rename", path_, "No such file or directory");
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    Discard();
    return PathError("rename", path_, Reason(code));
  }
  // With the name cleared, the destructor has nothing to delete.
  temp_.clear();
  return base::Error();
}

}  // namespace valmor::sys

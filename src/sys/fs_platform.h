#pragma once

// The seam of sys/fs between its portable part (fs.cc: the walk, the
// sizing of reads, the error texts) and the calls into the system
// (fs_posix.cc, fs_win32.cc). Not for use outside sys/fs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sys/fs.h"

namespace valmor::sys::fs::internal {

// "<op> <path>: <reason>".
base::Error PathError(std::string_view op, const std::string& path, std::string_view reason);
// The same with the text for errno value err.
base::Error PathError(std::string_view op, const std::string& path, int err);
// The text for errno value err: the words of glibc's strerror on every
// platform ("Cannot allocate memory" for ENOMEM).
std::string ErrnoReason(int err);
// "open <path>: not a regular file".
base::Error NotRegular(const std::string& path);

struct Listed {
  std::string name;
  bool is_dir;              // a link is not a directory here, whatever it leads to
  bool is_regular = false;  // a regular file, as far as the listing tells
};

// The entries of the directory at path but "." and "..", in no order. A
// path that is a link is followed only when follow is set (the root of a
// walk); else it fails.
base::Error ListDir(const std::string& path, bool follow, std::vector<Listed>& out);

// Opens path for reading as types allows: a descriptor of the C library in
// fd, and in size the file's size when it is a regular one, else 0.
base::Error OpenForRead(const std::string& path, FileTypes types, int& fd, base::Offset& size);
// At most n bytes from fd into buf: their count, 0 at the end, or -1 with
// the errno value in err. at is where the reads so far have left the file:
// where positional reads move the file's own place (Windows), a disk file is
// read at at, so that a ReadAt in between changes nothing.
ptrdiff_t ReadSome(int fd, base::Offset at, char* buf, size_t n, int& err);
// At most n bytes from offset on into buf, without using or moving the
// file's place: their count, 0 at the end, or "read <path>: <reason>".
base::Result<size_t> ReadSomeAt(int fd, const std::string& path, base::Offset offset, char* buf,
                                size_t n);
// A descriptor of the same open file for positional reads that need not
// wait for fd's: on Windows a handle opened anew from fd's (ReOpenFile),
// elsewhere a copy of fd. -1 with the errno value in err on failure.
int Reopen(int fd, int& err);
void Close(int fd);

}  // namespace valmor::sys::fs::internal

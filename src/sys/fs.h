#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/offset.h"
#include "base/result.h"

namespace valmor::sys::fs {

// Errors of this file read "<op> <path>: <reason>", with the platform's
// text for the reason, e.g. "open x.xml: No such file or directory". A
// read that runs out of memory says so the same way ("read x.xml: Cannot
// allocate memory") instead of throwing.

struct FileInfo {
  bool is_dir = false;
  base::Offset size = 0;
};

// The status of path, following symbolic links.
base::Result<FileInfo> Stat(const std::string& path);

// One entry met by WalkDir. Symbolic links are never followed, so a link to
// a directory is not a directory here.
struct DirEntry {
  std::string_view name;  // the base name; the root's is path::Base(root)
  bool is_dir = false;
  // The listing of its directory said a regular file (not a link, a FIFO or
  // a device); false also when it could not tell, and for the root.
  bool is_regular = false;
};

// Called for each entry. path is root itself for the root, else root joined
// (and cleaned) with the path below it. err is set when the root's status
// can't be read or a directory can't be listed; it is then also called for
// that path a second time after the visit before the listing. A returned
// error stops the walk and becomes WalkDir's result.
using WalkFunc =
    std::function<base::Error(const std::string& path, const DirEntry& entry, base::Error err)>;

// Visits root and everything below it, depth first, the entries of each
// directory in byte order of their names. A root that is a link to a
// directory is walked from its target, the paths formed from root as
// written; links below the root are not followed.
base::Error WalkDir(const std::string& root, const WalkFunc& fn);

// Which files a read may open.
enum class FileTypes {
  // Anything that reads: a FIFO or a terminal waits for its writer, a
  // stream is read to its end or until memory runs out.
  kAny,
  // Regular files only; anything else fails with "open <path>: not a
  // regular file" without blocking, also when a link leads to it or the
  // file is swapped for a FIFO under our feet.
  kRegular,
  // As kRegular, for a file that a directory's listing just now called
  // regular: only the check after the open is made.
  kRegularListed,
};

// A file open for reading, read on from where the last read stopped.
class File {
 public:
  // Opens the file at path as types allows.
  // Fails: "open <path>: <reason>", and "not a regular file" as types says.
  // Threads: Append moves the file's place and is for one thread; ReadAt
  // and Twin may be called from any number at once.
  static base::Result<File> Open(const std::string& path, FileTypes types = FileTypes::kAny);

  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  // The size its status told when it was opened; 0 when it tells none (a
  // pipe, a device, a file in /proc).
  base::Offset size() const { return size_; }

  // Appends the file's next bytes to out, at most max of them, and returns
  // how many: fewer than max only at the file's end. out grows at most once
  // while the file keeps the size that it had when opened, and not at all
  // when max is no more than the room left in out (its capacity beyond its
  // size): whoever holds out's address can rely on that. More than the size
  // told is read too, a file that grew or a stream such as /dev/zero, until
  // the next step of growth would take more memory than the machine has
  // available; it is then refused with ENOMEM's text rather than read until
  // the kernel kills the process. On error out is left as it was.
  // Fails: "read <path>: <reason>", ENOMEM's text included.
  base::Result<size_t> Append(std::string& out, size_t max = std::string::npos);

  // Reads up to n bytes from the file's byte offset on into dst, and
  // returns how many: fewer than n only at the file's end. It neither uses
  // nor moves the place where Append goes on, so several threads may read
  // one File this way at once, and beside one that appends it.
  // Requires: dst holds n bytes.
  base::Result<size_t> ReadAt(base::Offset offset, char* dst, size_t n) const;

  // The same file open a second time, for ReadAt on another thread: on
  // Windows the reads of one handle wait for each other, so it gets a handle
  // of its own (opened anew from this one's, not from the path); elsewhere
  // a copy of this one's descriptor.
  base::Result<File> Twin() const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Append, but may throw when memory runs out.
  base::Error Fill(std::string& out, size_t max);

  int fd_;
  std::string path_;
  base::Offset size_ = 0;
  base::Offset read_ = 0;  // bytes read so far
};

// The whole content of the file at path.
base::Result<std::string> ReadFile(const std::string& path, FileTypes types = FileTypes::kAny);

// Appends the whole content of the file at path to out, as File::Append.
base::Error AppendFile(const std::string& path, std::string& out,
                       FileTypes types = FileTypes::kAny);

}  // namespace valmor::sys::fs

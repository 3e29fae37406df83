#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace valmor::base::fs {

// Errors of this file read "<op> <path>: <reason>", with the platform's
// text for the reason, e.g. "open x.xml: No such file or directory". A
// read that runs out of memory says so the same way ("read x.xml: Cannot
// allocate memory") instead of throwing.

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
};

// The status of path, following symbolic links.
Result<FileInfo> Stat(const std::string& path);

// One entry met by WalkDir. Symbolic links are never followed, so a link to
// a directory is not a directory here.
struct DirEntry {
  std::string_view name;  // the base name; the root's is path::Base(root)
  bool is_dir = false;
};

// Called for each entry. path is root itself for the root, else root joined
// (and cleaned) with the path below it. err is set when the root's status
// can't be read or a directory can't be listed; it is then also called for
// that path a second time after the visit before the listing. A returned
// error stops the walk and becomes WalkDir's result.
using WalkFunc = std::function<Error(const std::string& path, const DirEntry& entry, Error err)>;

// Visits root and everything below it, depth first, the entries of each
// directory in byte order of their names. A root that is a link to a
// directory is walked from its target, the paths formed from root as
// written; links below the root are not followed.
Error WalkDir(const std::string& root, const WalkFunc& fn);

// Which files a read may open.
enum class FileTypes {
  // Anything that reads: a FIFO or a terminal waits for its writer, a
  // stream is read to its end or until memory runs out.
  kAny,
  // Regular files only; anything else fails with "open <path>: not a
  // regular file" without blocking, also when a link leads to it or the
  // file is swapped for a FIFO under our feet.
  kRegular,
};

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path, FileTypes types = FileTypes::kAny);

// At most the first n bytes of the regular file at path.
Result<std::string> ReadPrefix(const std::string& path, size_t n);

// Appends the whole content of the file at path to out, growing out at most
// once when the file keeps the size that it had when opened. On error out is
// left as it was. A file that keeps growing (a stream such as /dev/zero) is
// refused with ENOMEM's text once the next step of growth would take more
// memory than the machine has available, rather than being read until the
// kernel kills the process. before_move, if set, is called before out's
// buffer moves to make room (the file is longer than the room left in it),
// so that whoever holds the buffer's address can let go of it first.
Error AppendFile(const std::string& path, std::string& out, FileTypes types = FileTypes::kAny,
                 const std::function<void()>& before_move = nullptr);

}  // namespace valmor::base::fs

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace valmor::base::fs {

// Errors of this file read "<op> <path>: <reason>", with the platform's
// text for the reason, e.g. "open x.xml: No such file or directory".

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
// directory in byte order of their names. Links are not followed, root
// included: a root that is a link to a directory is one non-directory entry.
Error WalkDir(const std::string& root, const WalkFunc& fn);

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// At most the first n bytes of the file at path.
Result<std::string> ReadPrefix(const std::string& path, size_t n);

// Appends the whole content of the file at path to out, growing out at most
// once when the file keeps the size that it had when opened. On error out is
// left as it was. before_move, if set, is called before out's buffer moves
// to make room (the file is longer than the room left in it), so that
// whoever holds the buffer's address can let go of it first.
Error AppendFile(const std::string& path, std::string& out,
                 const std::function<void()>& before_move = nullptr);

}  // namespace valmor::base::fs

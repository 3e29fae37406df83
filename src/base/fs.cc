#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.h"

namespace valmor::base::fs {

namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return NewError(std::move(text));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

struct Listed {
  std::string name;
  bool is_dir;
};

// The entries of the directory at path, sorted by name.
Error ListDir(const std::string& path, std::vector<Listed>& out) {
  DirStream dir(opendir(path.c_str()));
  if (!dir.get()) return PathError("open", path, errno);
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (!ent) {
      if (errno != 0) return PathError("readdir", path, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return PathError("lstat", path::Join({path, name}), errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(Listed{std::string(name), is_dir});
  }
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return Error();
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
}

Error WalkDir(const std::string& root, const WalkFunc& fn) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    const std::string name = path::Base(root);
    return fn(root, DirEntry{name, false}, PathError("lstat", root, errno));
  }
  // One frame per open directory: its path and its sorted entries, whose
  // paths are made only when visited. An explicit stack, not recursion:
  // trees may be arbitrarily deep.
  struct Frame {
    std::string path;
    std::vector<Listed> entries;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  // Visits one entry and opens a frame for it if it is a directory.
  auto visit = [&](std::string path, std::string_view name, bool is_dir) -> Error {
    const DirEntry entry{name, is_dir};
    if (Error err = fn(path, entry, Error())) return err;
    if (!is_dir) return Error();
    std::vector<Listed> entries;
    if (Error err = ListDir(path, entries)) return fn(path, entry, err);
    frames.push_back(Frame{std::move(path), std::move(entries)});
    return Error();
  };
  if (Error err = visit(root, path::Base(root), S_ISDIR(st.st_mode))) return err;
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.entries.size()) {
      frames.pop_back();
      continue;
    }
    const Listed& entry = top.entries[top.next++];
    // visit may grow frames; the entry's name stays where it is.
    std::string path = path::Join({top.path, entry.name});
    if (Error err = visit(std::move(path), entry.name, entry.is_dir)) return err;
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  std::string data;
  if (Error err = AppendFile(path, data)) return err;
  return data;
}

Result<std::string> ReadPrefix(const std::string& path, size_t n) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string data(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd.get(), data.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PathError("read", path, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return data;
}

Error AppendFile(const std::string& path, std::string& out,
                 const std::function<void()>& before_move) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st;
  size_t expected = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
  }
  const size_t start = out.size();
  // Tells before_move when adding more bytes would move the buffer.
  auto warn_move = [&](size_t more) {
    if (before_move && out.capacity() - out.size() < more) before_move();
  };
  if (out.capacity() - start < expected) {
    warn_move(expected);
    out.reserve(start + expected);
  }
  // The buffer grows a chunk at a time so that its zero-filling by resize
  // stays in cache just before read overwrites it.
  constexpr size_t kChunk = size_t{1} << 20;
  size_t used = start;
  for (;;) {
    ssize_t n;
    int err = 0;
    if (used - start < expected) {
      const size_t want = std::min(expected - (used - start), kChunk);
      out.resize(used + want);
      n = read(fd.get(), out.data() + used, want);
      err = errno;
      out.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    } else {
      // The size is reached: probe for the end, or for a file that grew,
      // without growing the buffer when nothing more comes.
      char probe[4096];
      n = read(fd.get(), probe, sizeof probe);
      err = errno;
      if (n > 0) {
        warn_move(static_cast<size_t>(n));
        out.append(probe, static_cast<size_t>(n));
        expected = out.size() - start;
      }
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0) {
      out.resize(start);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return Error();
}

}  // namespace valmor::base::fs

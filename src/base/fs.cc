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
  struct Pending {
    std::string path;
    std::string name;
    bool is_dir;
  };
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    const std::string name = path::Base(root);
    return fn(root, DirEntry{name, false}, PathError("lstat", root, errno));
  }
  // An explicit stack instead of recursion: trees may be arbitrarily deep.
  std::vector<Pending> stack;
  stack.push_back(Pending{root, path::Base(root), S_ISDIR(st.st_mode)});
  std::vector<Listed> listed;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const DirEntry entry{item.name, item.is_dir};
    if (Error err = fn(item.path, entry, Error())) return err;
    if (!item.is_dir) continue;
    listed.clear();
    if (Error err = ListDir(item.path, listed)) {
      if (Error stop = fn(item.path, entry, err)) return stop;
      continue;
    }
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      std::string child = path::Join({item.path, it->name});
      stack.push_back(Pending{std::move(child), std::move(it->name), it->is_dir});
    }
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  std::string data;
  if (Error err = AppendFile(path, data)) return err;
  return data;
}

Error AppendFile(const std::string& path, std::string& out) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st;
  size_t expected = 0;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
  }
  const size_t start = out.size();
  if (out.capacity() - start < expected) out.reserve(start + expected);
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

#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/path.h"

namespace valmor::base::fs {

namespace {

Error PathError(std::string_view op, const std::string& path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return NewError(std::move(text));
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return PathError(op, path, std::strerror(err));
}

Error NotRegular(const std::string& path) { return PathError("open", path, "not a regular file"); }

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

// Opens path for reading. With FileTypes::kRegular a FIFO, socket or device
// is refused before open, and again after it, in case it took the place of
// a regular file in between: the open itself is non-blocking, so such a
// swap can't make it wait for a writer.
Error OpenForRead(const std::string& path, FileTypes types, int& fd) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (types == FileTypes::kRegular) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path);
    flags |= O_NONBLOCK | O_NOCTTY;
  }
  fd = open(path.c_str(), flags);
  if (fd < 0) return PathError("open", path, errno);
  if (types == FileTypes::kRegular) {
    struct stat st;
    if (fstat(fd, &st) != 0) return PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return NotRegular(path);
    // Reads of a regular file ignore the flag; dropped all the same, so the
    // descriptor reads as any other.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return Error();
}

// Reads the decimal number at the start of text into value.
bool ParseSize(std::string_view text, size_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end != text.data();
}

// The first bytes of a small pseudo-file such as /proc/meminfo.
std::string ReadSmall(const char* path) {
  char buf[4096];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// How much more memory this process may take before the kernel has to
// reclaim it by force: the machine's available memory, and the room left
// under the memory limit of our cgroup when there is one. Unknown is
// unlimited; an address-space limit shows up as a failed allocation anyway.
size_t AvailableMemory() {
  size_t available = std::numeric_limits<size_t>::max();
  const std::string meminfo = ReadSmall("/proc/meminfo");
  constexpr std::string_view kKey = "MemAvailable:";
  if (const size_t at = meminfo.find(kKey); at != std::string::npos) {
    std::string_view rest = std::string_view(meminfo).substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    size_t kib;
    if (ParseSize(rest, kib)) available = kib * 1024;
  }
  size_t max, current;
  if (ParseSize(ReadSmall("/sys/fs/cgroup/memory.max"), max) &&
      ParseSize(ReadSmall("/sys/fs/cgroup/memory.current"), current)) {
    available = std::min(available, max > current ? max - current : 0);
  }
  return available;
}

// Makes room in out for more bytes, doubling its capacity so that the
// moves stay few; false, with out as it was, when that would take more
// memory than is available, so that a never-ending stream (/dev/zero) ends
// with an error before it takes the memory that the machine has left.
bool Grow(std::string& out, size_t more) {
  if (out.capacity() - out.size() >= more) return true;
  const size_t room = std::max(out.capacity() * 2, out.size() + more);
  if (room > AvailableMemory()) return false;
  out.reserve(room);
  return true;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
}

Error WalkDir(const std::string& root, const WalkFunc& fn) {
  // The root alone is followed: a link named as the directory to walk (as
  // bazel-testlogs) means its target.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    const std::string name = path::Base(root);
    return fn(root, DirEntry{name, false}, PathError("stat", root, errno));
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

Result<File> File::Open(const std::string& path, FileTypes types) {
  int fd = -1;
  Error opened = OpenForRead(path, types, fd);
  File file(fd, path);
  if (opened) return opened;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    file.size_ = static_cast<size_t>(st.st_size);
  }
  return file;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      read_(other.read_) {}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> File::Append(std::string& out, size_t max) {
  const size_t start = out.size();
  try {
    if (Error err = Fill(out, max)) return err;
    return out.size() - start;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Shrinking allocates nothing, so this can't throw again.
  out.resize(start);
  return PathError("read", path_, ENOMEM);
}

Error File::Fill(std::string& out, size_t max) {
  const size_t start = out.size();
  // What the size told leaves to read is given room at once.
  size_t expected = std::min(size_ - std::min(size_, read_), max);
  if (out.capacity() - start < expected) out.reserve(start + expected);
  constexpr size_t kChunk = size_t{1} << 20;
  for (;;) {
    const size_t got = out.size() - start;
    if (got == max) return Error();
    ssize_t n;
    int err = 0;
    if (got < expected) {
      // The buffer grows a chunk at a time so that its zero-filling by
      // resize stays in cache just before read overwrites it.
      const size_t want = std::min(expected - got, kChunk);
      out.resize(start + got + want);
      n = read(fd_, out.data() + start + got, want);
      err = errno;
      out.resize(start + got + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    } else {
      // The size is reached: probe for the end, or for a file that grew,
      // without growing the buffer when nothing more comes.
      char probe[4096];
      n = read(fd_, probe, std::min(sizeof probe, max - got));
      err = errno;
      if (n > 0) {
        if (!Grow(out, static_cast<size_t>(n))) {
          out.resize(start);
          return PathError("read", path_, ENOMEM);
        }
        out.append(probe, static_cast<size_t>(n));
        // Whatever room there is now is read into directly.
        expected = std::min(out.capacity() - start, max);
      }
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0) {
      out.resize(start);
      return PathError("read", path_, err);
    }
    if (n == 0) return Error();
    read_ += static_cast<size_t>(n);
  }
}

Result<std::string> ReadFile(const std::string& path, FileTypes types) {
  std::string data;
  if (Error err = AppendFile(path, data, types)) return err;
  return data;
}

Error AppendFile(const std::string& path, std::string& out, FileTypes types) {
  Result<File> file = File::Open(path, types);
  if (!file.ok()) return file.error();
  return file->Append(out).error();
}

}  // namespace valmor::base::fs

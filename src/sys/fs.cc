#include "sys/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "sys/fs_platform.h"
#include "sys/memory.h"
#include "sys/path.h"

namespace valmor::sys::fs {

namespace internal {

base::Error PathError(std::string_view op, const std::string& path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return base::NewError(std::move(text));
}

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return PathError(op, path, ErrnoReason(err));
}

base::Error NotRegular(const std::string& path) {
  return PathError("open", path, "not a regular file");
}

}  // namespace internal

namespace {

using internal::Listed;
using internal::PathError;

// The entries of the directory at path, sorted by name.
base::Error ListSorted(const std::string& path, bool follow, std::vector<Listed>& out) {
  if (base::Error err = internal::ListDir(path, follow, out)) return err;
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return base::Error();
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

base::Error WalkDir(const std::string& root, const WalkFunc& fn) {
  // The root alone is followed: a link named as the directory to walk (as
  // bazel-testlogs) means its target.
  const base::Result<FileInfo> st = Stat(root);
  if (!st.ok()) {
    const std::string name = path::Base(root);
    return fn(root, DirEntry{name, false}, st.error());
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
  auto visit = [&](std::string path, std::string_view name, bool is_dir,
                   bool is_regular) -> base::Error {
    const DirEntry entry{name, is_dir, is_regular};
    if (base::Error err = fn(path, entry, base::Error())) return err;
    if (!is_dir) return base::Error();
    std::vector<Listed> entries;
    // Only the root (met while frames is still empty) is followed if it is
    // a link; below it a directory was listed as one, and one swapped for a
    // link since is not followed.
    if (base::Error err = ListSorted(path, frames.empty(), entries)) return fn(path, entry, err);
    frames.push_back(Frame{std::move(path), std::move(entries)});
    return base::Error();
  };
  if (base::Error err = visit(root, path::Base(root), st->is_dir, false)) return err;
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.entries.size()) {
      frames.pop_back();
      continue;
    }
    const Listed& entry = top.entries[top.next++];
    // visit may grow frames; the entry's name stays where it is.
    std::string path = path::Join({top.path, entry.name});
    if (base::Error err = visit(std::move(path), entry.name, entry.is_dir, entry.is_regular))
      return err;
  }
  return base::Error();
}

base::Result<File> File::Open(const std::string& path, FileTypes types) {
  int fd = -1;
  base::Offset size = 0;
  base::Error opened = internal::OpenForRead(path, types, fd, size);
  File file(fd, path);
  if (opened) return opened;
  file.size_ = size;
  return file;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      read_(other.read_) {}

File::~File() {
  if (fd_ >= 0) internal::Close(fd_);
}

base::Result<size_t> File::Append(std::string& out, size_t max) {
  const size_t start = out.size();
  try {
    if (base::Error err = Fill(out, max)) return err;
    return out.size() - start;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Shrinking allocates nothing, so this can't throw again.
  out.resize(start);
  return PathError("read", path_, ENOMEM);
}

base::Result<size_t> File::ReadAt(base::Offset offset, char* dst, size_t n) const {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> k = internal::ReadSomeAt(fd_, path_, offset + got, dst + got, n - got);
    if (!k.ok()) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

base::Result<File> File::Twin() const {
  int err = 0;
  const int fd = internal::Reopen(fd_, err);
  if (fd < 0) return PathError("open", path_, err);
  File twin(fd, path_);
  twin.size_ = size_;
  return twin;
}

base::Error File::Fill(std::string& out, size_t max) {
  const size_t start = out.size();
  // What the size told leaves to read is given room at once.
  // (Held in memory, what is left is no more than an index can count.)
  size_t expected = base::MemIndex(std::min<base::Offset>(size_ - std::min(size_, read_), max));
  if (out.capacity() - start < expected) out.reserve(start + expected);
  constexpr size_t kChunk = size_t{1} << 20;
  for (;;) {
    const size_t got = out.size() - start;
    if (got == max) return base::Error();
    ptrdiff_t n;
    int err = 0;
    if (got < expected) {
      // The buffer grows a chunk at a time so that its zero-filling by
      // resize stays in cache just before read overwrites it.
      const size_t want = std::min(expected - got, kChunk);
      out.resize(start + got + want);
      n = internal::ReadSome(fd_, read_, out.data() + start + got, want, err);
      out.resize(start + got + static_cast<size_t>(std::max<ptrdiff_t>(n, 0)));
    } else {
      // The size is reached: probe for the end, or for a file that grew,
      // without growing the buffer when nothing more comes.
      char probe[4096];
      n = internal::ReadSome(fd_, read_, probe, std::min(sizeof probe, max - got), err);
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
    if (n == 0) return base::Error();
    read_ += static_cast<base::Offset>(n);
  }
}

base::Result<std::string> ReadFile(const std::string& path, FileTypes types) {
  std::string data;
  if (base::Error err = AppendFile(path, data, types)) return err;
  return data;
}

base::Error AppendFile(const std::string& path, std::string& out, FileTypes types) {
  base::Result<File> file = File::Open(path, types);
  if (!file.ok()) return file.error();
  return file->Append(out).error();
}

}  // namespace valmor::sys::fs

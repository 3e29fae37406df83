#include "sys/fs_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sys/fs.h"
#include "sys/fs_platform.h"

namespace valmor::sys::fs {

namespace internal {

// Paths are UTF-8 inside the tool and UTF-16 at the system's calls. Text
// that is not UTF-8 cannot name a file: false then.
bool Wide(const std::string& text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return true;
}

// Win32 calls refuse a path of MAX_PATH (260) characters or more, a
// directory's from 248 on, unless it comes in the verbatim form that the
// system takes as it is. A path that long is made absolute and normal first
// by the usual Win32 rules (GetFullPathNameW: slashes made backslashes, "."
// and ".." resolved), so that it means what the short form would have
// meant. Shorter paths go as given: no extra call, and the names of devices
// ("NUL") keep working.
constexpr size_t kLongPath = MAX_PATH - 12;

// text as the system's calls take it, in out; false when text is not UTF-8.
bool SystemPath(const std::string& text, std::wstring& out) {
  if (!Wide(text, out)) return false;
  if (out.size() < kLongPath) return true;
  const DWORD n = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
  if (n == 0) return true;  // the call on the path as given reports the error
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(out.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return true;
  full.resize(got);
  out = Verbatim(full);
  return true;
}

// A name from the system in UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t size) {
  if (size == 0 || size > static_cast<size_t>(INT_MAX)) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

// The reason for a Win32 error, in the words the POSIX build uses for the
// same cause, so that messages read alike everywhere and do not change
// with the machine's language.
std::string Reason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "Too many open files";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "Too many levels of symbolic links";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? Narrow(text, n) : std::string();
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "Windows error " + std::to_string(code);
  return reason;
}

namespace {

// Whether path, which the system did not find, runs through a file
// ("report.xml\x"): Linux says "Not a directory" there, Windows only that
// the path is not found. The longest part of it that exists decides.
bool ThroughAFile(const std::string& path) {
  for (size_t i = path.find_last_of("\\/"); i != std::string::npos && i > 0;
       i = path.find_last_of("\\/", i - 1)) {
    std::wstring part;
    if (!SystemPath(path.substr(0, i), part)) return false;
    const DWORD attrs = GetFileAttributesW(part.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  return false;
}

base::Error LastError(std::string_view op, const std::string& path) {
  const DWORD code = GetLastError();
  const bool not_found =
      code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_INVALID_NAME;
  if (not_found && ThroughAFile(path)) {
    return PathError(op, path, "Not a directory");
  }
  return PathError(op, path, Reason(code));
}

base::Error NotUtf8(std::string_view op, const std::string& path) {
  return PathError(op, path, "the name is not UTF-8");
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// The C library's words for an errno value, those of glibc where msvcrt
// words it differently, so that messages read alike on every platform.
std::string ErrnoReason(int err) {
  switch (err) {
    case ENOMEM:
      return "Cannot allocate memory";
    case ENAMETOOLONG:
      return "File name too long";
    case EIO:
      return "Input/output error";
    default:
      return std::strerror(err);
  }
}

std::wstring Verbatim(std::wstring_view full) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  constexpr std::wstring_view kDevice = L"\\\\.\\";
  if (full.starts_with(kVerbatim) || full.starts_with(kDevice)) return std::wstring(full);
  if (full.starts_with(L"\\\\")) {
    // \\host\share\x -> \\?\UNC\host\share\x
    std::wstring out(L"\\\\?\\UNC\\");
    out += full.substr(2);
    return out;
  }
  std::wstring out(kVerbatim);
  out += full;
  return out;
}

// Listed through a handle of the directory itself, so that what is listed
// is what was opened: below the root, a directory swapped for a link or a
// junction after it was listed is not followed into.
base::Error ListDir(const std::string& path, bool follow, std::vector<Listed>& out) {
  std::wstring wide;
  if (!SystemPath(path, wide)) return NotUtf8("open", path);
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle dir(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (dir.get() == INVALID_HANDLE_VALUE) return LastError("open", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(dir.get(), &info)) return LastError("open", path);
  // A link not followed is no directory, as on Linux (O_NOFOLLOW with
  // O_DIRECTORY).
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !follow;
  if (link || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return PathError("open", path, "Not a directory");
  }
  // FILE_FULL_DIR_INFO records, 8-byte aligned.
  std::vector<LONGLONG> buf(size_t{64} << 10 >> 3);
  const DWORD buf_size = static_cast<DWORD>(buf.size() * sizeof buf[0]);
  for (;;) {
    if (!GetFileInformationByHandleEx(dir.get(), FileFullDirectoryInfo, buf.data(), buf_size)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return base::Error();
      return LastError("readdir", path);
    }
    const char* at = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A reparse point (a symbolic link, a junction) is reported as what
        // it is, never entered: a link is not a directory here.
        const DWORD attrs = entry->FileAttributes;
        const bool is_dir =
            (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        const bool is_regular = (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                          FILE_ATTRIBUTE_DEVICE)) == 0;
        out.push_back(Listed{Narrow(name.data(), name.size()), is_dir, is_regular});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

namespace {

base::Offset RegularSize(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0) return 0;
  return static_cast<base::Offset>(size.QuadPart);
}

}  // namespace

// Only disk files are regular: a named pipe, a console or a device is
// refused with FileTypes::kRegular (or kRegularListed). A directory opens
// (backup semantics) so that it is told apart by the handle, not by a second
// look at the path, and then fails as its read would on Linux.
base::Error OpenForRead(const std::string& path, FileTypes types, int& fd, base::Offset& size) {
  std::wstring wide;
  if (!SystemPath(path, wide)) return NotUtf8("open", path);
  Handle h(CreateFileW(
      wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return LastError("open", path);
  if (GetFileType(h.get()) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return types != FileTypes::kAny ? NotRegular(path) : PathError("read", path, EISDIR);
    }
  } else if (types != FileTypes::kAny) {
    return NotRegular(path);
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return PathError("open", path, errno);
  h.release();  // the descriptor owns it now
  size = RegularSize(fd);
  return base::Error();
}

namespace {

// A read at offset: ReadFile with the offset in an OVERLAPPED, which on a
// handle opened for synchronous reads waits for the bytes. It also moves
// the handle's own place, so no read here goes by that place: the
// sequential ones read disk files at the place the File counts.
bool ReadFileAt(HANDLE h, uint64_t offset, char* buf, size_t n, DWORD& got) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // ReadFile counts in DWORD; a shorter read is a read like any other.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30));
  got = 0;
  if (ReadFile(h, buf, want, &got, &at)) return true;
  // Past the end: nothing more, as a read at the end tells.
  return GetLastError() == ERROR_HANDLE_EOF;
}

// The C library's errno value for a failed read, for the causes a read of a
// file meets.
int ReadErrno(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace

ptrdiff_t ReadSome(int fd, base::Offset at, char* buf, size_t n, int& err) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK) {
    DWORD got;
    if (ReadFileAt(h, at, buf, n, got)) return static_cast<ptrdiff_t>(got);
    err = ReadErrno(GetLastError());
    return -1;
  }
  // _read counts in unsigned int; a shorter read is a read like any other.
  const unsigned int want = static_cast<unsigned int>(std::min<size_t>(n, INT_MAX));
  const int got = _read(fd, buf, want);
  err = errno;
  return got;
}

base::Result<size_t> ReadSomeAt(int fd, const std::string& path, base::Offset offset, char* buf,
                                size_t n) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD got;
  if (!ReadFileAt(h, offset, buf, n, got)) return LastError("read", path);
  return static_cast<size_t>(got);
}

// A synchronous handle reads one request at a time: two threads reading one
// file through it take turns. ReOpenFile gives a second handle on the same
// file (not on whatever its path names now) whose reads go alongside.
int Reopen(int fd, int& err) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  Handle twin(ReOpenFile(h, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN));
  if (twin.get() == INVALID_HANDLE_VALUE) {
    err = ReadErrno(GetLastError());
    return -1;
  }
  const int twin_fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(twin.get()), _O_RDONLY | _O_BINARY);
  if (twin_fd < 0) {
    err = errno;
    return -1;
  }
  twin.release();  // the descriptor owns it now
  return twin_fd;
}

void Close(int fd) { _close(fd); }

}  // namespace internal

base::Result<FileInfo> Stat(const std::string& path) {
  std::wstring wide;
  if (!internal::SystemPath(path, wide)) return internal::NotUtf8("stat", path);
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links, as stat does.
  internal::Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return internal::LastError("stat", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return internal::LastError("stat", path);
  const bool is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const base::Offset size = (base::Offset{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return FileInfo{is_dir, is_dir ? 0 : size};
}

}  // namespace valmor::sys::fs

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "base/fs.h"
#include "base/fs_platform.h"

namespace valmor::base::fs {

namespace internal {

namespace {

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

// A name from the system in UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t size) {
  if (size == 0 || size > static_cast<size_t>(INT_MAX)) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0,
                                    nullptr, nullptr);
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

Error LastError(std::string_view op, const std::string& path) {
  return PathError(op, path, Reason(GetLastError()));
}

Error NotUtf8(std::string_view op, const std::string& path) {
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

class Find {
 public:
  explicit Find(HANDLE h) : h_(h) {}
  Find(const Find&) = delete;
  Find& operator=(const Find&) = delete;
  ~Find() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Error ListDir(const std::string& path, std::vector<Listed>& out) {
  std::wstring pattern;
  if (!Wide(path, pattern)) return NotUtf8("open", path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  Find find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                             nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    // The root of a drive has no "." and "..": empty, it matches nothing.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return Error();
    return LastError("open", path);
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // A reparse point (a symbolic link, a junction) is reported as what it
    // is, never entered: a link is not a directory here.
    const DWORD attrs = data.dwFileAttributes;
    const bool is_dir =
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.push_back(Listed{Narrow(name.data(), name.size()), is_dir});
  } while (FindNextFileW(find.get(), &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError("readdir", path);
  return Error();
}

// Only disk files are regular: a named pipe, a console or a device is
// refused with FileTypes::kRegular (or kRegularListed). A directory can't be read either way.
namespace {

size_t RegularSize(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0) return 0;
  return static_cast<size_t>(size.QuadPart);
}

}  // namespace

Error OpenForRead(const std::string& path, FileTypes types, int& fd, size_t& size) {
  std::wstring wide;
  if (!Wide(path, wide)) return NotUtf8("open", path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return types != FileTypes::kAny ? NotRegular(path) : PathError("read", path, EISDIR);
  }
  Handle h(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return LastError("open", path);
  if (types != FileTypes::kAny && GetFileType(h.get()) != FILE_TYPE_DISK) {
    return NotRegular(path);
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return PathError("open", path, errno);
  h.release();  // the descriptor owns it now
  size = RegularSize(fd);
  return Error();
}

ptrdiff_t ReadSome(int fd, char* buf, size_t n, int& err) {
  // _read counts in unsigned int; a shorter read is a read like any other.
  const unsigned int want = static_cast<unsigned int>(std::min<size_t>(n, INT_MAX));
  const int got = _read(fd, buf, want);
  err = errno;
  return got;
}

void Close(int fd) { _close(fd); }

size_t AvailableMemory() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(std::min<DWORDLONG>(status.ullAvailPhys,
                                                 std::numeric_limits<size_t>::max()));
}

}  // namespace internal

Result<FileInfo> Stat(const std::string& path) {
  std::wstring wide;
  if (!internal::Wide(path, wide)) return internal::NotUtf8("stat", path);
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links, as stat does.
  internal::Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return internal::LastError("stat", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return internal::LastError("stat", path);
  const bool is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return FileInfo{is_dir, is_dir ? 0 : size};
}

}  // namespace valmor::base::fs

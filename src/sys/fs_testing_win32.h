#pragma once

// Test helper for Windows: symbolic links, made where the test runs.
//
// On Windows CreateSymbolicLinkW makes them (with the developer mode or the
// privilege). Wine 8 answers it with success and makes nothing; there a Unix
// link, made by ln(1) beside the Windows program, is what Windows programs
// see as a link (a reparse point), and that is what the tool meets there.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace valmor::sys::fs::win32_testing {

inline std::wstring Wide(std::string_view utf8) {
  std::wstring out(utf8.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Whether the directory lists the name: true for a dangling link too.
inline bool Listed(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileW(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

// Wine's name of a Windows path on the Unix side; empty outside Wine.
inline std::string UnixName(const std::wstring& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return "";
  char* name = fn(path.c_str());
  std::string out = name ? name : "";
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

inline std::string Quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell script on Wine's Unix side; true once it has succeeded.
// Wine does not wait for a Unix child, so its end shows as a marker file
// (marker, a Windows path) that the script makes last.
inline bool RunUnix(const std::string& script, const std::wstring& marker) {
  const std::string unix_marker = UnixName(marker);
  if (unix_marker.empty()) return false;
  std::wstring command =
      L"/bin/sh -c \"" + Wide("(" + script + ") && : >" + Quoted(unix_marker)) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int i = 0; i < 250 && !Listed(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return DeleteFileW(marker.c_str());
}

// Makes link point at target (as written: relative to the link's folder, or
// absolute); throws when it cannot.
inline void MakeLink(const std::string& target, const std::string& link, bool to_directory) {
  const std::wstring wide_link = Wide(link);
  std::wstring wide_target = Wide(target);
  for (wchar_t& c : wide_target) c = c == L'/' ? L'\\' : c;
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), flags) && Listed(wide_link)) {
    return;
  }
  const std::string unix_link = UnixName(wide_link);
  if (unix_link.empty()) throw std::runtime_error("cannot make the symbolic link " + link);
  // A drive-letter target is named the Unix way; a relative one, or a Unix
  // path such as /proc/self/status, is taken as written.
  std::string unix_target = target;
  if (target.size() > 1 && target[1] == ':') unix_target = UnixName(Wide(target));
  for (char& c : unix_target) c = c == '\\' ? '/' : c;
  if (!RunUnix("ln -s " + Quoted(unix_target) + " " + Quoted(unix_link), wide_link + L".made")) {
    throw std::runtime_error("ln made no link " + link);
  }
}

// Removes path and everything below it without entering links, which
// std::filesystem::remove_all of MinGW's libstdc++ (it knows no links on
// Windows) would follow.
inline void RemoveTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DeleteFileW(path.c_str());  // a dangling link
    return;
  }
  SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(path.c_str());
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
      } while (FindNextFileW(h, &data));
      FindClose(h);
    }
  }
  RemoveDirectoryW(path.c_str());
}

// RemoveTree, and where Wine leaves links behind (it removes no Unix link to
// a directory, and lists no dangling one), rm -rf on its Unix side.
inline void RemoveAll(const std::wstring& path) {
  RemoveTree(path);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  const std::string unix_path = UnixName(path);
  if (!unix_path.empty()) RunUnix("rm -rf " + Quoted(unix_path), path + L".removed");
}

}  // namespace valmor::sys::fs::win32_testing

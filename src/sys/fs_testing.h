#pragma once

// Test helper: a temporary directory tree that removes itself, even after a
// failed assertion.

#ifdef _WIN32
#include <io.h>  // chmod

#include <random>

#include "sys/fs_testing_win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace valmor::sys::fs {

// A UTF-8 path as a std::filesystem path: on Windows a narrow string would
// be taken in the ANSI code page, and Cyrillic names would not survive.
inline std::filesystem::path Native(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    std::error_code ec;
    const std::u8string tmp = std::filesystem::temp_directory_path(ec).u8string();
    if (ec) return;
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && root_.empty(); attempt++) {
      std::string path(tmp.begin(), tmp.end());
      if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
      path += "valmor-test-" + std::to_string(random());
      if (std::filesystem::create_directory(Native(path), ec)) root_ = path;
    }
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/valmor-test-XXXXXX";
    if (mkdtemp(pattern.data())) root_ = pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (root_.empty()) return;
#ifndef _WIN32
    std::error_code ec;
    // Give back permissions a test took away, so that removal can descend.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(Native(root_), ec);
#else
    win32_testing::RemoveAll(win32_testing::Wide(root_));
#endif
  }

  const std::string& path() const { return root_; }
  // Joined as the tool joins paths: with backslashes on Windows.
  std::string operator/(std::string_view rel) const {
#ifdef _WIN32
    std::string full = root_ + "\\" + std::string(rel);
    std::replace(full.begin(), full.end(), '/', '\\');
    return full;
#else
    return root_ + "/" + std::string(rel);
#endif
  }

  // Writes content to rel, creating the folders above it.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(Native(full).parent_path());
    std::ofstream(Native(full), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
  }

  std::string Mkdir(std::string_view rel) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(Native(full));
    return full;
  }

  std::string Symlink(std::string_view target, std::string_view rel) const {
    const std::string full = *this / rel;
#ifdef _WIN32
    // Windows links are of a kind: a file link to a folder cannot be entered.
    const std::filesystem::path to = Native(target);
    std::error_code ec;
    const bool to_directory =
        std::filesystem::is_directory(to.is_absolute() ? to : Native(full).parent_path() / to, ec);
    win32_testing::MakeLink(std::string(target), full, to_directory);
    return full;
#else
    std::filesystem::create_symlink(Native(target), Native(full));
    return full;
#endif
  }

 private:
  std::string root_;
};

// text with the path root (one made by a TempDir) at its start shown as "R",
// and the separators after it as "/" whatever the platform's: "R/a/b.xml".
inline std::string ShownUnder(const std::string& root, std::string text) {
  if (text.rfind(root, 0) != 0) return text;
  text = "R" + text.substr(root.size());
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

// Whether chmod can deny this process anything (it can't for root, nor on
// Windows, where its mode is only the read-only attribute).
#ifdef _WIN32
inline bool PermissionsApply() { return false; }
#else
inline bool PermissionsApply() { return geteuid() != 0; }
#endif

// Bytes that tell every offset apart, so that a piece read from the wrong
// place or written twice shows.
inline std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

}  // namespace valmor::sys::fs

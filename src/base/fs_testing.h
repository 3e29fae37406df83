#pragma once

// Test helper: a temporary directory tree that removes itself, even after a
// failed assertion.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace valmor::base::fs {

class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/valmor-test-XXXXXX";
    if (mkdtemp(pattern.data())) root_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (root_.empty()) return;
    std::error_code ec;
    // Give back permissions a test took away, so that removal can descend.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& path() const { return root_; }
  std::string operator/(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes content to rel, creating the folders above it.
  std::string Write(std::string_view rel, std::string_view content) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return full;
  }

  std::string Mkdir(std::string_view rel) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(full);
    return full;
  }

  std::string Symlink(std::string_view target, std::string_view rel) const {
    const std::string full = *this / rel;
    std::filesystem::create_symlink(std::string(target), full);
    return full;
  }

 private:
  std::string root_;
};

// Whether chmod can deny this process anything (it can't for root).
inline bool PermissionsApply() { return geteuid() != 0; }

}  // namespace valmor::base::fs

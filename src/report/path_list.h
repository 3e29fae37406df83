#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valmor::report {

// Paths held compactly, for searches that find a million files: their
// bytes one after another in one string, and 16 bytes of bookkeeping for
// each, with a few bits of flags that the finder gives it.
class PathList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(entries_[i].at, entries_[i].size);
  }
  uint8_t flags(size_t i) const { return entries_[i].flags; }

  void Add(std::string_view path, uint8_t flags = 0);
  // Sorts by byte order of the paths and keeps each path once, with the
  // flags of all its copies.
  void SortUnique();
  // Keeps the paths whose flags share a bit with mask, in their order.
  void Keep(uint8_t mask);

  // A copy as strings: for tests and short lists.
  std::vector<std::string> Strings() const;

 private:
  struct Entry {
    uint64_t at;
    uint32_t size;
    uint8_t flags;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace valmor::report

/*
 * Stores the bytes of added paths end to end and does everything else on the entries that point
 * into them. Sorting, merging and filtering move or drop entries only, so the bytes of a dropped
 * path stay in the string.
 */
#include "report/path_list.h"

#include <algorithm>
#include <stdexcept>

namespace valmor::report {

void PathList::Add(std::string_view path, uint8_t flags) {
  if (path.size() > UINT32_MAX) throw std::length_error("path too long");
  // The offset is the length before the append, so the entry has to be recorded first.
  entries_.push_back(Entry{bytes_.size(), static_cast<uint32_t>(path.size()), flags});
  bytes_ += path;
}

void PathList::SortUnique() {
  auto view = [this](const Entry& e) { return std::string_view(bytes_).substr(e.at, e.size); };
  std::sort(entries_.begin(), entries_.end(),
            [&](const Entry& a, const Entry& b) { return view(a) < view(b); });
  size_t kept = 0;
  // Equal paths are neighbours after the sort: a, a, b with flags 1, 2, 0 become a with 3 and b
  // with 0.
  for (size_t i = 0; i < entries_.size(); i++) {
    if (kept > 0 && view(entries_[kept - 1]) == view(entries_[i])) {
      entries_[kept - 1].flags |= entries_[i].flags;
      continue;
    }
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

void PathList::Keep(uint8_t mask) {
  std::erase_if(entries_, [mask](const Entry& e) { return (e.flags & mask) == 0; });
}

std::vector<std::string> PathList::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); i++) out.emplace_back((*this)[i]);
  return out;
}

}  // namespace valmor::report

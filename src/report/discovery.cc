#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "report/internal.h"

namespace valmor::report::internal {

base::Result<std::vector<std::string>> findFiles(const std::vector<std::string>& paths,
                                                 NamePredicate accept, NamedFiles named) {
  std::vector<std::string> found;
  for (const std::string& arg : paths) {
    base::Result<base::fs::FileInfo> info = base::fs::Stat(arg);
    if (!info.ok()) return info.error();
    if (!info->is_dir) {
      if (named == NamedFiles::kTake || accept(base::path::Base(arg))) found.push_back(arg);
      continue;
    }
    base::Error err = base::fs::WalkDir(
        arg, [&](const std::string& path, const base::fs::DirEntry& entry, base::Error walk_err) {
          if (walk_err) return walk_err;
          if (!entry.is_dir && accept(entry.name)) found.push_back(path);
          return base::Error();
        });
    if (err) return base::Errorf("обход %s: %w", arg, err);
  }
  // Sorting first makes the "taken once" rule a matter of dropping
  // neighbours that are equal.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool isXML(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\') return false;
    if (c != '.') continue;
    return base::ascii::EqualFold(name.substr(i), ".xml");
  }
  return false;
}

bool isAllureResult(std::string_view name) { return name.ends_with("-result.json"); }

std::vector<std::string> sortedCopy(const std::vector<std::string>& paths) {
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

base::fs::FileTypes readableTypes(const std::string& file, const std::vector<std::string>& named) {
  // A walked path equal to a named one is the named file: it is taken once.
  return std::binary_search(named.begin(), named.end(), file) ? base::fs::FileTypes::kAny
                                                              : base::fs::FileTypes::kRegular;
}

base::Error outOfMemory(const std::string& file) {
  return base::Errorf("%s: не хватает памяти, чтобы собрать отчёт", file);
}

}  // namespace valmor::report::internal

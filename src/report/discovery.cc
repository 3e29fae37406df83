#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
#include "report/internal.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace valmor::report::internal {

base::Result<PathList> walkFiles(const std::vector<std::string>& paths, const Classify& classify) {
  PathList found;
  for (const std::string& arg : paths) {
    base::Result<sys::fs::FileInfo> info = sys::fs::Stat(arg);
    if (!info.ok()) return info.error();
    if (!info->is_dir) {
      found.Add(arg, kNamed | classify(sys::path::Base(arg)));
      continue;
    }
    base::Error err = sys::fs::WalkDir(
        arg, [&](const std::string& path, const sys::fs::DirEntry& entry, base::Error walk_err) {
          if (walk_err) return walk_err;
          if (entry.is_dir) return base::Error();
          if (const uint8_t kind = classify(entry.name)) {
            found.Add(path, kind | (entry.is_regular ? kListedRegular : 0));
          }
          return base::Error();
        });
    if (err) return base::Errorf("обход %s: %w", arg, err);
  }
  found.SortUnique();
  return found;
}

base::Result<PathList> findReports(const std::vector<std::string>& paths) {
  return walkFiles(paths, [](std::string_view name) -> uint8_t {
    return (isXML(name) ? kXMLName : 0) | (isAllureResult(name) ? kAllureName : 0);
  });
}

base::Result<std::vector<std::string>> findFiles(const std::vector<std::string>& paths,
                                                 NamePredicate accept, NamedFiles named) {
  base::Result<PathList> found =
      walkFiles(paths, [accept](std::string_view name) -> uint8_t { return accept(name) ? 1 : 0; });
  if (!found.ok()) return found.error();
  found->Keep(named == NamedFiles::kTake ? 1 | kNamed : 1);
  return found->Strings();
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

sys::fs::FileTypes readableTypes(uint8_t flags) {
  // A walked path equal to a named one is the named file: it is taken once.
  if (flags & kNamed) return sys::fs::FileTypes::kAny;
  return flags & kListedRegular ? sys::fs::FileTypes::kRegularListed : sys::fs::FileTypes::kRegular;
}

base::Error outOfMemory(std::string_view file) {
  return base::Errorf("%s: не хватает памяти, чтобы собрать отчёт", file);
}

}  // namespace valmor::report::internal

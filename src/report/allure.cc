#include <new>
#include <numeric>
#include <stdexcept>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unicode.h"
#include "report/internal.h"

namespace valmor::report::internal {

base::Result<Body> collectAllure(const std::vector<std::string>& paths) {
  base::Result<std::vector<std::string>> files = findFiles(paths, isAllureResult);
  if (!files.ok()) return files.error();
  if (files->empty()) return base::Errorf("%w: ищу *-result.json", ErrNoFiles());

  Body body;
  body.Format = "allure";
  body.Results = static_cast<int64_t>(files->size());
  // Sized once: a compact line is never longer than its file plus the line feed.
  const std::vector<size_t> sizes = fileSizes(*files);
  try {
    body.Bytes.reserve(std::accumulate(sizes.begin(), sizes.end(), files->size()));
  } catch (const std::exception&) {
    // Too big to hold at once: the body grows file by file instead, and the
    // file that does not fit is the one named in the error.
  }
  const std::vector<std::string> named = sortedCopy(paths);
  std::string content;
  for (const std::string& file : *files) {
    content.clear();
    if (base::Error err = base::fs::AppendFile(file, content, readableTypes(file, named))) {
      return err;
    }
    const std::string_view text = base::TrimSpace(content);
    auto not_result = [&] { return base::Errorf("%s: не JSON-объект результата Allure", file); };
    if (text.empty() || text.front() != '{') return not_result();
    try {
      // Compact checks validity in the same pass, so a failure is told
      // apart only when it happens.
      if (base::Error err = base::json::Compact(text, body.Bytes)) {
        if (!base::json::Valid(text)) return not_result();
        return base::Errorf("%s: %w", file, err);
      }
      body.Bytes += '\n';
    } catch (const std::bad_alloc&) {
      return outOfMemory(file);
    } catch (const std::length_error&) {
      return outOfMemory(file);
    }
  }
  body.Files = std::move(*files);
  return body;
}

}  // namespace valmor::report::internal

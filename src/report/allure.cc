#include "base/format.h"
#include "base/unicode.h"
#include "report/internal.h"
#include "sys/fs.h"
#include "text/json.h"

namespace valmor::report::internal {

namespace {

constexpr size_t kStreamPart = size_t{64} << 10;

base::Error notResult(const std::string& file) {
  return base::Errorf("%s: не JSON-объект результата Allure", file);
}

// Reads the whole file into in. One that tells no size may never end
// (/dev/zero behind a *-result.json link, a FIFO never closed): it is read
// in parts, and its first byte that is not white space is looked at as soon
// as it arrives, so that what is no JSON object stops the read at once
// rather than after all the memory there is.
base::Error readResult(const std::string& file, sys::fs::FileTypes types, std::string& in) {
  base::Result<sys::fs::File> opened = sys::fs::File::Open(file, types);
  if (!opened.ok()) return opened.error();
  if (opened->size() > 0) return opened->Append(in).error();
  for (;;) {
    base::Result<size_t> got = opened->Append(in, kStreamPart);
    if (!got.ok()) return got.error();
    const std::string_view head = base::TrimLeftSpace(in);
    if (!head.empty() && head.front() != '{') return notResult(file);
    if (*got < kStreamPart) return base::Error();
  }
}

base::Result<Packed> packAllure(const std::string& file, sys::fs::FileTypes types,
                                Scratch& scratch) {
  std::string& in = scratch.in;
  std::string& out = scratch.out;
  in.clear();
  out.clear();
  if (base::Error err = readResult(file, types, in)) return err;
  const std::string_view text = base::TrimSpace(in);
  auto not_result = [&] { return notResult(file); };
  if (text.empty() || text.front() != '{') return not_result();
  // Compact checks validity in the same pass, so a failure is told apart
  // only when it happens.
  if (base::Error err = text::json::Compact(text, out)) {
    if (!text::json::Valid(text)) return not_result();
    return base::Errorf("%s: %w", file, err);
  }
  return Packed{out, 1, std::nullopt};
}

}  // namespace

base::Result<Body> collectAllure(const std::vector<std::string>& paths) {
  base::Result<PathList> found = findReports(paths);
  if (!found.ok()) return found.error();
  return collectAllure(std::move(*found));
}

base::Result<Body> collectAllure(PathList files) {
  files.Keep(kAllureName | kNamed);
  if (files.empty()) return base::Errorf("%w: ищу *-result.json", ErrNoFiles());

  Body body;
  body.Format = "allure";
  base::Result<int64_t> results = packFiles(files, packAllure, body.Bytes);
  if (!results.ok()) return results.error();
  body.Results = *results;
  body.Files = std::move(files);
  return body;
}

}  // namespace valmor::report::internal

/*
 * Turns the paths a user named into a packed report. Collect checks the paths, then the format
 * name, searches once, and hands the found list over to the packer for the chosen format. The
 * flags that the search put on each file decide the format when none was asked for.
 */
#include "report/report.h"

#include "base/format.h"
#include "report/internal.h"
#include "sys/fs.h"

namespace valmor::report {

std::string_view Format::ContentType() const {
  return name_ == "allure" ? "application/x-ndjson" : "application/xml; charset=utf-8";
}

const base::Error& ErrNoFiles() {
  static const base::Error err = base::NewError("подходящих файлов отчёта не найдено");
  return err;
}

base::Result<Body> Collect(const Format& format, const std::vector<std::string>& paths) {
  if (paths.empty()) return base::NewError("не указан путь к отчёту");
  // Runs before the format name is checked, so a missing path is reported even when the format is
  // unknown too.
  for (const std::string& path : paths) {
    base::Result<sys::fs::FileInfo> info = sys::fs::Stat(path);
    if (!info.ok()) return base::Errorf("путь %s: %w", path, info.error());
  }
  Format chosen = format;
  const bool automatic = format.str().empty() || format.str() == "auto";
  if (!automatic && chosen.str() != "junit" && chosen.str() != "allure") {
    return base::Errorf("неизвестный формат %q: допустимы junit, allure, auto", format.str());
  }
  // One search serves the choice of the format and the packing.
  base::Result<PathList> found = internal::findReports(paths);
  if (!found.ok()) return found.error();
  if (automatic) {
    chosen = "junit";
    for (size_t i = 0; i < found->size(); i++) {
      // One flagged file is enough, however many XML files were found beside it.
      if (found->flags(i) & internal::kAllureName) chosen = "allure";
    }
  }
  if (chosen.str() == "junit") return internal::collectJUnit(std::move(*found));
  return internal::collectAllure(std::move(*found));
}

}  // namespace valmor::report

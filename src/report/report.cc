#include "report/report.h"

#include "base/format.h"
#include "base/fs.h"
#include "report/internal.h"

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
  for (const std::string& path : paths) {
    base::Result<base::fs::FileInfo> info = base::fs::Stat(path);
    if (!info.ok()) return base::Errorf("путь %s: %w", path, info.error());
  }
  Format chosen = format;
  if (format.str().empty() || format.str() == "auto") {
    base::Result<std::vector<std::string>> probe =
        internal::findFiles(paths, internal::isAllureResult, internal::NamedFiles::kJudge);
    if (!probe.ok()) return probe.error();
    chosen = probe->empty() ? "junit" : "allure";
  }
  if (chosen.str() == "junit") return internal::collectJUnit(paths);
  if (chosen.str() == "allure") return internal::collectAllure(paths);
  return base::Errorf("неизвестный формат %q: допустимы junit, allure, auto", format.str());
}

}  // namespace valmor::report

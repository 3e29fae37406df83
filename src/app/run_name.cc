#include "app/run_name.h"

#include "base/clock.h"
#include "base/format.h"

namespace valmor::app {

std::string defaultRunName(const std::vector<std::string>& paths) {
  return defaultRunName(paths, base::LocalTime(std::time(nullptr)), base::path::kNative);
}

std::string defaultRunName(const std::vector<std::string>& paths, const std::tm& local,
                           base::path::Style style) {
  std::string element = base::path::Base(base::path::Clean(paths.front(), style), style);
  const bool root = element == "/" || (style == base::path::Style::kWindows && element == "\\");
  if (element.empty() || element == "." || root) element = "autotests";
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  return element + " " + stamp;
}

}  // namespace valmor::app

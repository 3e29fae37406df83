#include "app/run_name.h"

#include "base/format.h"
#include "sys/clock.h"

namespace valmor::app {

std::string defaultRunName(const std::vector<std::string>& paths) {
  return defaultRunName(paths, sys::LocalTime(std::time(nullptr)), sys::path::kNative);
}

std::string defaultRunName(const std::vector<std::string>& paths, const std::tm& local,
                           sys::path::Style style) {
  std::string element = sys::path::Base(sys::path::Clean(paths.front(), style), style);
  const bool root = element == "/" || (style == sys::path::Style::kWindows && element == "\\");
  if (element.empty() || element == "." || root) element = "autotests";
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  return element + " " + stamp;
}

}  // namespace valmor::app

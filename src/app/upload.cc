#include "app/upload.h"

#include "app/options.h"

namespace valmor::app {

int upload(const std::vector<std::string>& args, const std::vector<std::string>& env,
           std::ostream& /*out*/, std::ostream& err, std::string_view /*version*/) {
  [[maybe_unused]] const base::EnvMap environment = envMap(env);
  base::Result<ParsedUpload> parsed = parseUpload(args, err);
  if (!parsed) return 2;  // the parser has printed its message and the usage

  // Sending is not wired yet; a usage-class code keeps a CI job from taking
  // this run for a delivered report.
  err << "ошибка: отправка отчёта ещё не реализована\n";
  return 2;
}

}  // namespace valmor::app

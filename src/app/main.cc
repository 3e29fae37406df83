/*
 * Picks the command from the first argument, runs it and turns its ExitCode into the process's
 * number. RunProcess wraps Main, which wraps run; the streams and the version are passed down as
 * parameters, so tests can call Main with string streams. Help or version text that was asked for
 * goes to out, while a missing or unknown command puts the help on err.
 */
#include "app/main.h"

#include <new>

#include "app/exit_code.h"
#include "app/help.h"
#include "app/upload.h"
#include "base/format.h"

namespace valmor::app {

namespace {

ExitCode run(const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::ostream& out, std::ostream& err, std::string_view version) {
  // Write failures leave the stream in a failed state and nothing else: the
  // exit code depends on the command alone.
  if (args.empty()) {
    err << helpText();
    return ExitCode::kRefused;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") {
    out << helpText();
    return ExitCode::kOK;
  }
  if (command == "-v" || command == "--version" || command == "version") {
    out << base::Sprintf("valmor-cli %s\n", version);
    return ExitCode::kOK;
  }
  if (command == "upload") {
    // args isn't empty here, so begin() + 1 is valid; a lone "upload" gives an empty rest.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return upload(rest, env, out, err, version);
  }
  err << base::Sprintf("неизвестная команда %q\n\n%s", command, helpText());
  return ExitCode::kRefused;
}

}  // namespace

int Main(const std::vector<std::string>& args, const std::vector<std::string>& env,
         std::ostream& out, std::ostream& err, std::string_view version) {
  return static_cast<int>(run(args, env, out, err, version));
}

int RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::ostream& out, std::ostream& err, std::string_view version) {
  int code;
  try {
    code = Main(args, env, out, err, version);
  } catch (const std::bad_alloc&) {
    // A literal is written as it stands, so the message needs no string built while memory is
    // short.
    err << "ошибка: не хватает памяти\n";
    code = static_cast<int>(ExitCode::kRefused);
  }
  out.flush();
  err.flush();
  return code;
}

}  // namespace valmor::app

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/main.h"
#include "build_settings.h"
#include "sys/std_stream.h"

extern char** environ;

int main(int argc, char** argv) {
  // A closed stdout or stderr (a CI log reader gone) must not kill the
  // process or change its exit code: failed writes are ignored instead. The
  // same holds for a server that closes while the report is being sent: the
  // HTTP client reports an error, which it can only do with SIGPIPE ignored.
  // The only process-wide signal setting, made here and nowhere else.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::ios::sync_with_stdio(false);
  return valmor::app::RunProcess(args, env, valmor::sys::StdOut(), valmor::sys::StdErr(),
                                 valmor::settings::kVersion);
}

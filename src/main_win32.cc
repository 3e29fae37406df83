#include <windows.h>

#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

#include "app/main.h"
#include "build_settings.h"
#include "sys/std_stream.h"

namespace {

// The command line and the environment come as UTF-16 (the narrow ones are
// in the ANSI code page, which loses anything outside it); the tool works
// in UTF-8. A lone surrogate becomes U+FFFD.
std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    // "=C:=C:\dir" and the like: the shell's per-drive directories, no variables.
    if (*e == L'=') continue;
    env.push_back(Utf8(e));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
  return valmor::app::RunProcess(args, Environment(), valmor::sys::StdOut(), valmor::sys::StdErr(),
                                 valmor::settings::kVersion);
}

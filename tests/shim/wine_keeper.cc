// Sleeps for the seconds given (0 to 600, default 120), then ends. Run under
// Wine beside the tests: while one Windows process lives, Wine keeps its
// services up, and the next program starts in half a second instead of the
// 3-5 s it takes to start them again.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  if (seconds < 0 || seconds > 600) seconds = 120;
  Sleep(static_cast<DWORD>(seconds) * 1000);
  return 0;
}

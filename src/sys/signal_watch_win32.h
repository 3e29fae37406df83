#pragma once

// Windows-only part of base/signal_watch that its tests reach.

#include <windows.h>

namespace valmor::sys::internal {

// The console control handler a SignalWatch installs: Ctrl+C and Ctrl+Break
// call the watch's on_signal (the first time) and are handled; anything
// else, or any event while no watch is alive, is left to the next handler.
BOOL WINAPI OnConsoleCtrl(DWORD event);

}  // namespace valmor::sys::internal

#include "sys/signal_watch_win32.h"

#include <windows.h>

#include <mutex>
#include <utility>

#include "sys/signal_watch.h"

namespace valmor::sys {

namespace {

// Windows calls a console control handler on a thread of its own, so the
// handler can call on_signal itself: no pipe, no thread of the watch's.
// The mutex keeps the destructor from returning while a call is under way.
std::mutex g_mu;
const std::function<void()>* g_on_signal = nullptr;  // guarded by g_mu
bool g_fired = false;                                // guarded by g_mu

}  // namespace

namespace internal {

BOOL WINAPI OnConsoleCtrl(DWORD event) {
  // CTRL_CLOSE_EVENT and the logoff and shutdown events end the process
  // once a handler returns, whatever it answers: left to the default.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_on_signal == nullptr) return FALSE;
  if (!g_fired) {
    g_fired = true;
    (*g_on_signal)();
  }
  return TRUE;
}

}  // namespace internal

using internal::OnConsoleCtrl;

SignalWatch::SignalWatch(std::function<void()> on_signal)
    : SignalWatch(std::move(on_signal),
                  [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

SignalWatch::SignalWatch(std::function<void()> on_signal, const ThreadStarter&)
    : on_signal_(std::move(on_signal)) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_on_signal = &on_signal_;
    g_fired = false;
  }
  if (!SetConsoleCtrlHandler(OnConsoleCtrl, TRUE)) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_on_signal = nullptr;
    return;
  }
  active_ = true;
}

SignalWatch::~SignalWatch() {
  if (!active_) return;
  SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
  std::lock_guard<std::mutex> lock(g_mu);
  g_on_signal = nullptr;
}

}  // namespace valmor::sys

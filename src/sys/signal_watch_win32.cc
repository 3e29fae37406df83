#include "sys/signal_watch_win32.h"

#include <windows.h>

#include <utility>

#include "base/mutex.h"
#include "sys/signal_watch.h"

namespace valmor::sys {

namespace {

// Windows calls a console control handler on a thread of its own, so the
// handler can call on_signal itself: no pipe, no thread of the watch's.
// The mutex keeps the destructor from returning while a call is under way.
base::Mutex g_mu;
const std::function<void()>* g_on_signal VALMOR_GUARDED_BY(g_mu) = nullptr;
bool g_fired VALMOR_GUARDED_BY(g_mu) = false;

}  // namespace

namespace internal {

BOOL WINAPI OnConsoleCtrl(DWORD event) {
  // CTRL_CLOSE_EVENT and the logoff and shutdown events end the process
  // once a handler returns, whatever it answers: left to the default.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  base::MutexLock lock(g_mu);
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
    base::MutexLock lock(g_mu);
    g_on_signal = &on_signal_;
    g_fired = false;
  }
  if (!SetConsoleCtrlHandler(OnConsoleCtrl, TRUE)) {
    base::MutexLock lock(g_mu);
    g_on_signal = nullptr;
    return;
  }
  active_ = true;
}

SignalWatch::~SignalWatch() {
  if (!active_) return;
  SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
  base::MutexLock lock(g_mu);
  g_on_signal = nullptr;
}

}  // namespace valmor::sys

#pragma once

#include <functional>
#include <thread>

namespace valmor::sys {

// While alive, SIGINT and SIGTERM no longer end the process: the first one
// calls on_signal (from a thread of the watch's own), later ones are
// absorbed. The destructor restores the handling the signals had before.
// Requires: one watch at a time per process.
// Threads: on_signal runs on another thread than the one that made the
// watch, at most once, and never after the destructor has returned.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal);
  ~SignalWatch();

  // Starts the watch's thread with the given body. The seam for tests of a
  // thread that cannot start (std::thread throws std::system_error then).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  SignalWatch(std::function<void()> on_signal, const ThreadStarter& start_thread);

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether the signals are being watched. Setting up can fail (no pipe, no
  // thread); the process then keeps its handling and no descriptor stays
  // open.
  bool active() const { return active_; }

 private:
  std::function<void()> on_signal_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool active_ = false;
  std::thread thread_;
};

}  // namespace valmor::sys

#pragma once

#include <functional>
#include <thread>

namespace valmor::base {

// While alive, SIGINT and SIGTERM no longer end the process: the first one
// calls on_signal (from a thread of the watch's own), later ones are
// absorbed. The destructor restores the handling the signals had before.
// One watch at a time per process.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal);
  ~SignalWatch();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether the signals are being watched (setting up can fail, e.g. when no
  // pipe can be made; the process then keeps the default handling).
  bool active() const { return active_; }

 private:
  std::function<void()> on_signal_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool active_ = false;
  std::thread thread_;
};

}  // namespace valmor::base

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "sys/signal_watch.h"

namespace valmor::sys {

namespace {

// A signal handler can reach nothing but globals; this is the write end of
// the watch's pipe, -1 while no watch is active.
std::atomic<int> g_signal_fd{-1};

struct sigaction g_previous_int;
struct sigaction g_previous_term;

extern "C" void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe means a signal is already pending: dropping this one is fine.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> on_signal)
    : SignalWatch(std::move(on_signal),
                  [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

SignalWatch::SignalWatch(std::function<void()> on_signal, const ThreadStarter& start_thread)
    : on_signal_(std::move(on_signal)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // The reader blocks; only the writer must never block inside the handler.
  fcntl(read_fd_, F_SETFL, 0);

  // The thread first: a watch whose thread cannot start must not have taken
  // the signals over, or they would be absorbed with no one to hear them.
  try {
    thread_ = start_thread([this] {
      bool fired = false;
      for (;;) {
        unsigned char b;
        ssize_t n = read(read_fd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: the destructor asks the thread to end
        if (!fired) {
          fired = true;
          on_signal_();
        }
      }
    });
  } catch (...) {
    // No thread (std::system_error, or no memory for its state): no watch.
  }
  if (!thread_.joinable()) {
    close(read_fd_);
    close(write_fd_);
    read_fd_ = write_fd_ = -1;
    return;
  }

  g_signal_fd.store(write_fd_);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_previous_int);
  sigaction(SIGTERM, &sa, &g_previous_term);
  active_ = true;
}

SignalWatch::~SignalWatch() {
  if (active_) {
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
    g_signal_fd.store(-1);
    unsigned char stop = 0;
    while (write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

}  // namespace valmor::sys

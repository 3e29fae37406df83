/*
 * Raises real signals and reads the handling back with sigaction, to check that a watch calls back
 * once, restores the default handling and leaves nothing behind after a failed start.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "sys/signal_watch.h"

namespace valmor::sys {
namespace {

// Gives the watch's thread about a second (200 sleeps of 5 ms) to call back.
bool WaitUntil(const std::atomic<int>& value, int want) {
  for (int i = 0; i < 200 && value.load() != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return value.load() == want;
}

TEST(SignalWatch, FirstSignalCallsBackLaterOnesAreAbsorbed) {
  std::atomic<int> calls{0};
  {
    SignalWatch watch([&] { calls++; });
    ASSERT_TRUE(watch.active());
    raise(SIGINT);
    EXPECT_TRUE(WaitUntil(calls, 1));
    raise(SIGTERM);
    raise(SIGINT);
    // A wrong second call would come from the watch's thread, so 20 ms are left for it to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1);
  }
  struct sigaction now = {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalWatch, DefaultHandlingComesBack) {
  {
    SignalWatch watch([] {});
  }
  // The raise runs in a child process, so the signal does not end the test itself.
  EXPECT_EXIT(raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

size_t OpenDescriptors() {
  // The iterator's own descriptor is counted too, equally in each call.
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

TEST(SignalWatch, ThreadThatCannotStartLeavesNothingBehind) {
  const size_t before = OpenDescriptors();
  {
    SignalWatch watch(
        [] {},
        [](std::function<void()>) -> std::thread {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    EXPECT_FALSE(watch.active());
    // Checked before the destructor runs: the constructor must close the pipe itself.
    EXPECT_EQ(OpenDescriptors(), before);
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace valmor::sys

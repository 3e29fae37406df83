/*
 * Raises real signals in the test process to check that a live watch calls back once and absorbs
 * the rest, and that default handling is back once its scope ends.
 */
#include "base/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace valmor::base {
namespace {

// The callback runs on another thread, so this polls up to 200 times with 5 ms sleeps, about a
// second, before giving up.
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
  // The statement runs in a child process, so the fatal signal does not end the test run.
  EXPECT_EXIT(raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace valmor::base

#include "sys/signal_watch_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/signal_watch.h"

namespace valmor::sys {
namespace {

using internal::OnConsoleCtrl;

// The handler is driven directly: a process under test has no console to
// send itself Ctrl+C through (GenerateConsoleCtrlEvent needs one).
TEST(SignalWatchWin32, CtrlCAndCtrlBreakCancelOnceWhileTheWatchLives) {
  EXPECT_FALSE(OnConsoleCtrl(CTRL_C_EVENT));  // no watch: the default ends the process
  int calls = 0;
  {
    SignalWatch watch([&calls] { calls++; });
    ASSERT_TRUE(watch.active());
    EXPECT_TRUE(OnConsoleCtrl(CTRL_C_EVENT));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(OnConsoleCtrl(CTRL_BREAK_EVENT));
    EXPECT_TRUE(OnConsoleCtrl(CTRL_C_EVENT));
    EXPECT_EQ(calls, 1);
    // Closing the console window ends the process whatever a handler says.
    EXPECT_FALSE(OnConsoleCtrl(CTRL_CLOSE_EVENT));
  }
  EXPECT_FALSE(OnConsoleCtrl(CTRL_BREAK_EVENT));
  EXPECT_EQ(calls, 1);
  // The next upload's watch is called anew; Ctrl+Break alone does it too.
  SignalWatch again([&calls] { calls++; });
  ASSERT_TRUE(again.active());
  EXPECT_TRUE(OnConsoleCtrl(CTRL_BREAK_EVENT));
  EXPECT_EQ(calls, 2);
}

// Windows runs the handler on a thread of its own; the watch must not go
// (and its callback's captures with it) while that call is under way.
TEST(SignalWatchWin32, EndingWaitsForACallUnderWay) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::jthread ctrl_thread;  // joined last, also after a failed assertion
  {
    SignalWatch watch([&] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    ASSERT_TRUE(watch.active());
    ctrl_thread = std::jthread([] { OnConsoleCtrl(CTRL_C_EVENT); });
    for (int i = 0; i < 500 && !entered; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(entered);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace valmor::sys

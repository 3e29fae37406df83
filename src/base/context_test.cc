#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/format.h"

namespace valmor::base {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Context, CancelSetsErrOnce) {
  Context ctx;
  EXPECT_FALSE(ctx.Err());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
  EXPECT_TRUE(Is(Errorf("Post %q: %w", "u", ctx.Err()), Canceled()));
}

TEST(Context, WaitForRunsItsCourseOrEndsOnCancel) {
  Context idle;
  auto start = Clock::now();
  EXPECT_FALSE(idle.WaitFor(Duration::Millis(20)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_FALSE(idle.WaitFor(Duration{-5}));

  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx.Cancel();
  });
  start = Clock::now();
  Error err = ctx.WaitFor(Duration::Seconds(30));
  const auto waited = Clock::now() - start;
  canceller.join();
  EXPECT_TRUE(Is(err, Canceled()));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Already cancelled: no wait at all, even for the longest pause.
  EXPECT_TRUE(ctx.WaitFor(Duration{INT64_MAX}));
}

TEST(Context, HooksRunOnceOnCancelUnlessRemoved) {
  Context ctx;
  std::atomic<int> kept{0}, dropped{0};
  Context::Hook hook = ctx.OnCancel([&] { kept++; });
  {
    Context::Hook gone = ctx.OnCancel([&] { dropped++; });
  }
  std::thread([&] { ctx.Cancel(); }).join();
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  Context::Hook after = ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace valmor::base

#include "sys/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace valmor::sys {
namespace {

// On a thread or in line, the function runs once, and what it throws comes
// out of Join on the caller's thread, never on its own.
TEST(Task, RunsOnceAndThrowsOnlyAtTheJoin) {
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "threads" : "no thread can start");
    std::optional<Task::NoThreads> no_threads;
    if (!threads) no_threads.emplace();

    std::atomic<int> runs{0};
    std::thread::id ran_on;
    size_t busy = 0;  // as the function saw it: itself among the busy, on a thread
    Task task([&] {
      runs++;
      ran_on = std::this_thread::get_id();
      busy = Task::Busy();
    });
    task.Join();
    EXPECT_EQ(busy, threads ? 1u : 0u);
    EXPECT_EQ(Task::Busy(), 0u);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(task.threaded(), threads);
    EXPECT_EQ(ran_on == std::this_thread::get_id(), !threads);
    task.Join();  // again: nothing to wait for, nothing thrown

    // Work that pays only on a thread of its own is skipped without one.
    std::atomic<int> skippable_runs{0};
    Task skippable([&] { skippable_runs++; }, Task::Fallback::kSkip);
    skippable.Join();
    EXPECT_EQ(skippable.threaded(), threads);
    EXPECT_EQ(skippable_runs.load(), threads ? 1 : 0);

    Task failing([] { throw std::bad_alloc(); });
    EXPECT_THROW(failing.Join(), std::bad_alloc);
    EXPECT_NO_THROW(failing.Join()) << "thrown once";

    // An exception of the caller's passes a task that still runs: the
    // destructor joins it, and what the task threw is dropped.
    std::atomic<bool> finished{false};
    EXPECT_THROW(
        {
          Task slow([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
            throw std::runtime_error("dropped");
          });
          throw std::length_error("caller's");
        },
        std::length_error);
    EXPECT_TRUE(finished.load());
  }
}

}  // namespace
}  // namespace valmor::sys

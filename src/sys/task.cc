/*
 * Runs a function on a new thread or inside the constructor, and holds what it throws until Join,
 * which rethrows it on the caller's thread.
 */
#include "sys/task.h"

#include <atomic>
#include <new>
#include <system_error>
#include <utility>

namespace valmor::sys {

namespace {

// A count, not a flag, so that NoThreads objects may overlap: threads return when the last one
// goes.
std::atomic<int> no_threads{0};
std::atomic<size_t> busy{0};

}  // namespace

Task::Task(std::function<void()> fn, Fallback fallback) : fn_(std::move(fn)) {
  if (no_threads.load(std::memory_order_relaxed) == 0) {
    try {
      // Counted before the thread starts, so the function finds itself in Busy(); a failed start
      // takes the count back.
      busy.fetch_add(1, std::memory_order_relaxed);
      thread_ = std::thread([this] {
        Run();
        busy.fetch_sub(1, std::memory_order_relaxed);
      });
      threaded_ = true;
      return;
    } catch (const std::system_error&) {
      busy.fetch_sub(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      busy.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // No thread to spare: the work is done here and now, if at all.
  if (fallback == Fallback::kInLine) Run();
}

Task::~Task() {
  if (thread_.joinable()) thread_.join();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
  // The exchange empties thrown_, so a second Join throws nothing.
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

void Task::Run() noexcept {
  try {
    fn_();
  } catch (...) {
    thrown_ = std::current_exception();
  }
}

size_t Task::Busy() { return busy.load(std::memory_order_relaxed); }

Task::NoThreads::NoThreads() { no_threads.fetch_add(1); }
Task::NoThreads::~NoThreads() { no_threads.fetch_sub(1); }

}  // namespace valmor::sys

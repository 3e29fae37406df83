#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace valmor::sys {

// A function run beside the caller: on a thread of its own, or, where no
// thread can be started, at once on the caller's, before the constructor
// returns (or not at all, when asked). Either way nothing it throws leaves its thread: what it throws
// is kept and thrown again by Join, on the caller's thread, where the
// caller turns it into the error of what it was doing.
//
// Joined on every path: the destructor joins too (dropping what was
// thrown), so an exception of the caller's own, on its way out past the
// task, never meets a thread still running. Whatever the function uses must
// outlive the task: declare the task after it.
// Threads: a task is made, joined and destroyed on one thread.
// Lives: whatever the function uses outlives the task.
class Task {
 public:
  // What happens where no thread can be started: the function runs in line,
  // or (for work that only pays on a thread of its own) not at all, which
  // threaded() then tells.
  enum class Fallback { kInLine, kSkip };

  explicit Task(std::function<void()> fn, Fallback fallback = Fallback::kInLine);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Waits for the function to end, then throws again what it threw.
  void Join();
  // Whether it runs on a thread of its own.
  bool threaded() const { return threaded_; }

  // How many tasks' functions run on threads of their own right now: work
  // that would only pay on an idle core asks before it starts a task.
  static size_t Busy();

  // For tests: while one lives, no task gets a thread of its own, as where
  // the system has none to spare.
  class NoThreads {
   public:
    NoThreads();
    ~NoThreads();
    NoThreads(const NoThreads&) = delete;
    NoThreads& operator=(const NoThreads&) = delete;
  };

 private:
  void Run() noexcept;

  std::function<void()> fn_;
  std::thread thread_;
  std::exception_ptr thrown_;  // written by Run, read after the join
  bool threaded_ = false;
};

}  // namespace valmor::sys

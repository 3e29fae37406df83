#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/duration.h"
#include "base/error.h"

namespace valmor::base {

// The error a cancelled Context reports: "context canceled". Always the same
// value, so Is() recognises it through any wrapping.
Error Canceled();

// Cancellation shared between threads: one thread does the work and looks
// at Err() or waits with WaitFor(); another (a signal watch, say) calls
// Cancel(). Not copyable: share it by reference.
class Context {
 public:
  // Unregisters its hook when destroyed; once the destructor returns, the
  // hook is not running and will never run.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();

   private:
    friend class Context;
    Hook(Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    void Release();

    Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels with Canceled(). Thread-safe; only the first call has an effect.
  // Runs the registered hooks on the calling thread.
  void Cancel();

  // Empty until cancelled, then the cancellation error.
  Error Err() const;

  // Waits until d has passed or the context is cancelled, whichever comes
  // first; returns Err() at that moment.
  Error WaitFor(Duration d) const;

  // Registers fn to run once when the context is cancelled, on the thread
  // that cancels it; runs it at once, on this thread, when it already is.
  // fn must be quick and must not add or remove hooks.
  [[nodiscard]] Hook OnCancel(std::function<void()> fn);

 private:
  void RemoveHook(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;

  // Held while hooks run, so that removing one waits for it to finish.
  std::mutex hooks_mu_;
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t next_id_ = 1;
};

}  // namespace valmor::base

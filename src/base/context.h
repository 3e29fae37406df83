#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"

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
  void Cancel() VALMOR_EXCLUDES(mu_, hooks_mu_);

  // Empty until cancelled, then the cancellation error.
  Error Err() const VALMOR_EXCLUDES(mu_);

  // Waits until d has passed or the context is cancelled, whichever comes
  // first; returns Err() at that moment.
  Error WaitFor(Duration d) const VALMOR_EXCLUDES(mu_);

  // Registers fn to run once when the context is cancelled, on the thread
  // that cancels it; runs it at once, on this thread, when it already is.
  // fn must be quick and must not add or remove hooks.
  [[nodiscard]] Hook OnCancel(std::function<void()> fn) VALMOR_EXCLUDES(hooks_mu_);

 private:
  void RemoveHook(uint64_t id) VALMOR_EXCLUDES(hooks_mu_);

  mutable Mutex mu_;
  mutable CondVar cv_;
  Error err_ VALMOR_GUARDED_BY(mu_);

  // Held while hooks run, so that removing one waits for it to finish.
  // Taken before mu_ where both are held.
  Mutex hooks_mu_;
  std::map<uint64_t, std::function<void()>> hooks_ VALMOR_GUARDED_BY(hooks_mu_);
  uint64_t next_id_ VALMOR_GUARDED_BY(hooks_mu_) = 1;
};

}  // namespace valmor::base

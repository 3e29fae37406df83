#include "base/context.h"

#include <chrono>
#include <utility>

namespace valmor::base {

Error Canceled() {
  static const Error kCanceled = NewError("context canceled");
  return kCanceled;
}

Context::Hook::Hook(Hook&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), id_(other.id_) {}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Context::Hook::~Hook() { Release(); }

void Context::Hook::Release() {
  if (ctx_) std::exchange(ctx_, nullptr)->RemoveHook(id_);
}

void Context::Cancel() {
  {
    MutexLock lock(mu_);
    if (err_) return;
    err_ = Canceled();
  }
  cv_.NotifyAll();
  MutexLock lock(hooks_mu_);
  for (auto& [id, fn] : hooks_) fn();
}

Error Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

Error Context::WaitFor(Duration d) const {
  MutexLock lock(mu_);
  if (d.ns > 0 && !err_) {
    // A steady deadline: a change of the wall clock neither cuts the pause
    // short nor stretches it.
    const auto now = std::chrono::steady_clock::now();
    const auto max_wait = std::chrono::steady_clock::time_point::max() - now;
    const auto wait =
        std::chrono::nanoseconds(d.ns) < max_wait ? std::chrono::nanoseconds(d.ns) : max_wait;
    const auto deadline = now + wait;
    while (!err_ && cv_.WaitUntil(mu_, deadline)) {
    }
  }
  return err_;
}

Context::Hook Context::OnCancel(std::function<void()> fn) {
  MutexLock lock(hooks_mu_);
  if (Err()) {
    fn();
    return Hook();
  }
  const uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(fn));
  return Hook(this, id);
}

void Context::RemoveHook(uint64_t id) {
  MutexLock lock(hooks_mu_);
  hooks_.erase(id);
}

}  // namespace valmor::base

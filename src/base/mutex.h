#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// What a lock guards, said so that clang checks it (-Wthread-safety): a
// member read or written without its lock held, or a function called
// without the lock it requires, fails the clang build. Other compilers
// read these as nothing.
#if defined(__clang__)
#define VALMOR_THREAD_ATTR(x) __attribute__((x))
#else
#define VALMOR_THREAD_ATTR(x)
#endif
#define VALMOR_CAPABILITY(name) VALMOR_THREAD_ATTR(capability(name))
#define VALMOR_SCOPED_CAPABILITY VALMOR_THREAD_ATTR(scoped_lockable)
#define VALMOR_GUARDED_BY(mu) VALMOR_THREAD_ATTR(guarded_by(mu))
#define VALMOR_PT_GUARDED_BY(mu) VALMOR_THREAD_ATTR(pt_guarded_by(mu))
#define VALMOR_REQUIRES(...) VALMOR_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define VALMOR_EXCLUDES(...) VALMOR_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define VALMOR_ACQUIRE(...) VALMOR_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define VALMOR_RELEASE(...) VALMOR_THREAD_ATTR(release_capability(__VA_ARGS__))

namespace valmor::base {

// std::mutex, told to the analysis: libstdc++'s own carries no attributes.
class VALMOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VALMOR_ACQUIRE() { mu_.lock(); }
  void unlock() VALMOR_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class VALMOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VALMOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VALMOR_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex the caller holds. The waits take no
// predicate: the caller loops on its condition in its own scope, where the
// analysis sees the lock held (a lambda's body is checked on its own).
class CondVar {
 public:
  void Wait(Mutex& mu) VALMOR_REQUIRES(mu) { cv_.wait(mu); }
  // false when the deadline passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) VALMOR_REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace valmor::base

#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace valmor::base {

// Faults in the pages of a fresh buffer on a thread of its own, ahead of the
// thread that fills it. The first write to a fresh page costs a fault and
// the kernel's clearing of the page, which for a buffer filled from the page
// cache can cost more than the copy itself; done here, it overlaps with the
// owner's work on another core.
//
// Only the kernel touches the pages (madvise with MADV_POPULATE_WRITE, which
// keeps what a page holds), never this thread, so the owner may read and
// write any part of the buffer at any time. The owner must keep the buffer
// where it is while the Prefaulter lives: destroy it before freeing or
// moving the buffer. Where the kernel can't populate, it does nothing.
class Prefaulter {
 public:
  // The buffer [data, data + size); nothing is faulted in before Allow.
  Prefaulter(char* data, size_t size);
  // Stops after the piece in hand, and joins the thread.
  ~Prefaulter();

  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // Lets the pages of the first `end` bytes (at most the whole buffer) be
  // faulted in, in order. Only a limit beyond the earlier ones counts, and
  // a limit less than a piece (2 MB) beyond the last one passed on is kept
  // back unless it is the buffer's end, so that small steps cost no
  // wake-up: call it as often as is convenient.
  void Allow(size_t end);

 private:
  void Run();
  // Waits for a limit beyond done; false when told to stop.
  bool Wait(size_t done, size_t& allowed);
  // Faults in the pages of [from, to); false when the kernel refuses.
  bool Populate(size_t from, size_t to) const;

  char* const data_;
  const size_t size_;
  size_t told_ = 0;  // the owner's thread only: the last limit passed on

  std::mutex mu_;
  std::condition_variable cv_;
  size_t allowed_ = 0;  // guarded by mu_
  bool stop_ = false;   // guarded by mu_

  std::thread thread_;  // last: starts once the fields above are set
};

}  // namespace valmor::base

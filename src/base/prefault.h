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
//
// It also asks for huge pages for the buffer (MADV_HUGEPAGE, which systems
// that give them only on request need): one fault then brings in 2 MB, and
// the faults often cost less than half as much per byte.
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
  // calls that add less than a piece cost no wake-up: call it as often as
  // is convenient.
  void Allow(size_t end);

 private:
  void AskForHugePages();
  void Run();
  // Waits for work; false when told to stop.
  bool Wait(size_t done, size_t& allowed);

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

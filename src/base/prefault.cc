#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace valmor::base {

namespace {

// Pages are faulted in this much at a time: enough that the system call
// costs nothing beside the faults, little enough that a stop comes soon.
constexpr size_t kPiece = size_t{2} << 20;

}  // namespace

Prefaulter::Prefaulter(char* data, size_t size) : data_(data), size_(size) {
  AskForHugePages();
  try {
    thread_ = std::thread(&Prefaulter::Run, this);
  } catch (const std::system_error&) {
    // No thread to spare: the owner faults its pages in itself, as always.
  }
}

Prefaulter::~Prefaulter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Prefaulter::AskForHugePages() {
  // Only whole pages of the buffer: advice changes how the kernel treats
  // a page, and the pages at both ends may belong to others too.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data_) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data_) + size_) & ~(page - 1);
  // Advice, no more: where the kernel gives no huge pages, nothing changes.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void Prefaulter::Allow(size_t end) {
  end = std::min(end, size_);
  if (end <= told_) return;
  // Small steps wait until they add up to a piece: a wake-up per small file
  // would cost more than it saves.
  if (end < size_ && end - told_ < kPiece) return;
  told_ = end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    allowed_ = end;
  }
  cv_.notify_one();
}

bool Prefaulter::Wait(size_t done, size_t& allowed) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stop_ || allowed_ > done; });
  allowed = allowed_;
  return !stop_;
}

void Prefaulter::Run() {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t base = reinterpret_cast<uintptr_t>(data_);
  size_t done = 0;  // the pages of the first done bytes are in
  size_t allowed = 0;
  while (Wait(done, allowed)) {
    const size_t end = std::min(allowed, done + kPiece);
    // Every page that holds a byte of [done, end): the pages at both ends
    // may hold other data too, which populating leaves as it is.
    const uintptr_t from = (base + done) & ~(page - 1);
    const uintptr_t to = (base + end + page - 1) & ~(page - 1);
    // A kernel without MADV_POPULATE_WRITE (before Linux 5.14), or one out
    // of memory, refuses: the owner's writes then fault the rest in.
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) return;
    done = end;
  }
}

}  // namespace valmor::base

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

bool Prefaulter::Populate(size_t from, size_t to) const {
  // Every page that holds a byte of [from, to): the pages at both ends may
  // hold other data too, which populating leaves as it is.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data_) + from) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data_) + to + page - 1) & ~(page - 1);
  // A kernel without MADV_POPULATE_WRITE (before Linux 5.14), or one out of
  // memory, refuses: the owner's writes then fault the rest in.
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

void Prefaulter::Run() {
  // From the bottom up, the order in which the owner fills the buffer: the
  // faults cost less than the owner's work on the same bytes, so this stays
  // ahead; should the owner catch up, the pages it faulted in itself cost
  // little more to pass over.
  size_t done = 0;  // the pages of the first done bytes are in
  size_t allowed = 0;
  while (Wait(done, allowed)) {
    const size_t end = std::min(allowed, done + kPiece);
    if (!Populate(done, end)) return;
    done = end;
  }
}

}  // namespace valmor::base

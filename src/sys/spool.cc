#include "sys/spool.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "sys/memory.h"
#include "sys/spool_platform.h"

namespace valmor::sys {

namespace {

// A block grows by memory that no allocation of ours accounts for: every so
// many bytes, what the machine has left is asked first, so that a body too
// big for it ends with an error rather than with the kernel's killer.
constexpr size_t kCheckStep = size_t{64} << 20;

size_t RoundUp(size_t n) {
  const size_t grain = spool_internal::kGrain;
  return n > SIZE_MAX - grain ? 0 : (n + grain - 1) / grain * grain;
}

}  // namespace

Spool Spool::Over(std::string_view bytes) {
  Spool spool;
  spool.over_ = bytes;
  spool.is_view_ = true;
  spool.size_ = bytes.size();
  return spool;
}

Spool::Spool(Spool&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      gaps_(std::move(other.gaps_)),
      over_(other.over_),
      is_view_(other.is_view_),
      size_(std::exchange(other.size_, 0)),
      checked_to_(other.checked_to_),
      err_(std::move(other.err_)) {}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    if (data_) spool_internal::Free(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    gaps_ = std::move(other.gaps_);
    over_ = other.over_;
    is_view_ = other.is_view_;
    size_ = std::exchange(other.size_, 0);
    checked_to_ = other.checked_to_;
    err_ = std::move(other.err_);
  }
  return *this;
}

Spool::~Spool() {
  if (data_) spool_internal::Free(data_, capacity_);
}

base::Error Spool::Fail(int err) {
  err_ = base::NewError(std::strerror(err));
  return err_;
}

base::Result<char*> Spool::Room(size_t n) {
  if (err_) return err_;
  if (is_view_) return Fail(EBADF);
  if (n <= capacity_ - used_) return data_ + used_;
  if (n > SIZE_MAX / 2 - used_) return Fail(ENOMEM);
  const size_t need = used_ + n;
  if (need > checked_to_) {
    // Only what is asked for must fit: a small body is never refused for
    // memory it does not need. The next check comes a step on, or sooner
    // where less than a step is left.
    const size_t available = AvailableMemory();
    if (n > available) return Fail(ENOMEM);
    checked_to_ = used_ + std::max(n, std::min(kCheckStep, available));
  }
  // Doubling keeps the moves few; where that much can't be had, just
  // enough may still be.
  for (const size_t size : {RoundUp(std::max(need, capacity_ * 2)), RoundUp(need)}) {
    if (size == 0) continue;
    if (char* block = spool_internal::Resize(data_, capacity_, size)) {
      // Resize gave up the old block whatever its size; only a block of its
      // own making is ever passed back to it.
      data_ = block;
      capacity_ = size;
      return data_ + used_;
    }
  }
  return Fail(ENOMEM);
}

void Spool::Grew(size_t n) {
  assert(n <= capacity_ - used_ && "Grew past the room");
  n = std::min(n, capacity_ - used_);
  used_ += n;
  size_ += n;
}

std::vector<Spool::Gap>::const_iterator Spool::GapAfter(size_t offset) const {
  return std::upper_bound(gaps_.begin(), gaps_.end(), offset,
                          [](size_t at, const Gap& gap) { return at < gap.at; });
}

size_t Spool::Place(size_t offset) const {
  const auto after = GapAfter(offset);
  return after == gaps_.begin() ? offset : offset + std::prev(after)->skip;
}

std::string_view Spool::Tail(size_t start) const {
  if (is_view_) return over_.substr(std::min(start, size_));
  assert((gaps_.empty() || start >= gaps_.back().at) && "Tail from before the last Keep");
  start = std::min(start, size_);
  return {data_ + Place(start), size_ - start};
}

void Spool::Keep(size_t start, std::string_view keep) {
  const size_t from = Place(start);
  assert(!is_view_ && start <= size_ && "Keep of no tail");
  assert(keep.data() >= data_ + from && keep.data() + keep.size() <= data_ + used_ &&
         "Keep of a view outside the tail");
  const size_t skip = static_cast<size_t>(keep.data() - (data_ + from));
  // A second gap at the same offset is read past like the first.
  if (skip > 0) gaps_.push_back(Gap{start, (gaps_.empty() ? 0 : gaps_.back().skip) + skip});
  const size_t was_used = used_;
  used_ = from + skip + keep.size();
  size_ = start + keep.size();
  // The dropped bytes are never read again, and those after the kept ones
  // are written anew before they are: their pages go back to the system
  // now rather than stay resident until the body ends.
  spool_internal::Release(data_ + from, skip);
  spool_internal::Release(data_ + used_, was_used - used_);
}

base::Error Spool::Write(std::string_view bytes) {
  base::Result<char*> room = Room(bytes.size());
  if (!room.ok()) return room.error();
  if (!bytes.empty()) std::memcpy(*room, bytes.data(), bytes.size());
  Grew(bytes.size());
  return base::Error();
}

base::Result<size_t> Spool::ReadAt(size_t offset, char* buf, size_t n) const {
  if (offset >= size_) return size_t{0};
  n = std::min(n, size_ - offset);
  if (is_view_) {
    std::memcpy(buf, over_.data() + offset, n);
    return n;
  }
  // Piece by piece between the gaps.
  auto next = GapAfter(offset);
  size_t done = 0;
  while (done < n) {
    const size_t at = offset + done;
    const size_t skip = next == gaps_.begin() ? 0 : std::prev(next)->skip;
    const size_t end = next == gaps_.end() ? offset + n : std::min(offset + n, next->at);
    std::memcpy(buf + done, data_ + at + skip, end - at);
    done += end - at;
    if (next != gaps_.end()) ++next;
  }
  return n;
}

base::Result<std::string> Spool::ReadAll() const {
  std::string all(size_, '\0');
  base::Result<size_t> got = ReadAt(0, all.data(), all.size());
  if (!got.ok()) return got.error();
  return all;
}

}  // namespace valmor::sys

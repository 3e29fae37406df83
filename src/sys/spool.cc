#include "sys/spool.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "sys/digest.h"
#include "sys/memory.h"
#include "sys/spool_platform.h"

namespace valmor::sys {

namespace {

// A block grows by memory that no allocation of ours accounts for: every so
// many bytes, what the machine has left is asked first, so that a body too
// big for it ends with an error rather than with the kernel's killer.
constexpr size_t kCheckStep = size_t{64} << 20;

constexpr uint64_t kBlock = kDigestBlock;

size_t RoundUp(size_t n) {
  const size_t grain = spool_internal::kGrain;
  return n > SIZE_MAX - grain ? 0 : (n + grain - 1) / grain * grain;
}

base::Error Changed(const FileRange& range) {
  return base::Error(std::make_shared<FileChangedError>(range.path));
}

base::Error Unreadable(const FileRange& range, base::Error cause) {
  return base::Error(std::make_shared<FileChangedError>(range.path, std::move(cause)));
}

}  // namespace

std::string FileChangedError::Text() const {
  if (cause_) {
    return base::Sprintf("файл %s не прочитать во время отправки — отчёт не отправлен: %s", path_,
                         cause_.Text());
  }
  return base::Sprintf("файл %s изменился во время отправки — отчёт не отправлен", path_);
}

Spool Spool::Over(std::string_view bytes) {
  Spool spool;
  spool.over_ = bytes;
  spool.is_view_ = true;
  spool.size_ = bytes.size();
  if (!bytes.empty()) spool.pieces_.push_back(Piece{0, bytes.size(), 0});
  return spool;
}

Spool::Spool(Spool&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      over_(other.over_),
      is_view_(other.is_view_),
      pieces_(std::exchange(other.pieces_, {})),
      ranges_(std::exchange(other.ranges_, {})),
      size_(std::exchange(other.size_, 0)),
      checked_to_(other.checked_to_),
      err_(std::move(other.err_)) {
  assert(other.readers_ == 0 && "a spool moved under its readers");
}

Spool& Spool::operator=(Spool&& other) noexcept {
  assert(readers_ == 0 && other.readers_ == 0 && "a spool moved under its readers");
  if (this != &other) {
    if (data_) spool_internal::Free(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    over_ = other.over_;
    is_view_ = other.is_view_;
    pieces_ = std::exchange(other.pieces_, {});
    ranges_ = std::exchange(other.ranges_, {});
    size_ = std::exchange(other.size_, 0);
    checked_to_ = other.checked_to_;
    err_ = std::move(other.err_);
  }
  return *this;
}

Spool::~Spool() {
  assert(readers_ == 0 && "a spool destroyed before its readers");
  if (data_) spool_internal::Free(data_, capacity_);
}

base::Error Spool::Fail(int err) {
  err_ = base::NewError(std::strerror(err));
  return err_;
}

base::Result<char*> Spool::Room(size_t n) {
  assert(readers_ == 0 && "a spool written while it is read");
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

void Spool::Grow(size_t n) {
  if (n == 0) return;
  if (!pieces_.empty() && pieces_.back().range == kInMemory &&
      pieces_.back().from + pieces_.back().size == used_) {
    pieces_.back().size += n;
  } else {
    pieces_.push_back(Piece{size_, n, used_});
  }
  used_ += n;
  size_ += n;
}

base::Error Spool::Write(std::string_view bytes) {
  base::Result<char*> room = Room(bytes.size());
  if (!room.ok()) return room.error();
  if (!bytes.empty()) std::memcpy(*room, bytes.data(), bytes.size());
  Grow(bytes.size());
  return base::Error();
}

base::Error Spool::AppendRange(FileRange range) {
  assert(readers_ == 0 && "a spool written while it is read");
  if (err_) return err_;
  if (is_view_) return Fail(EBADF);
  if (range.begin > range.end || range.end > range.size) return Fail(EINVAL);
  if (range.begin == range.end) return base::Error();
  const uint64_t blocks = (range.end - 1) / kBlock - range.begin / kBlock + 1;
  if (range.digests.size() != blocks) return Fail(EINVAL);
  const base::Offset n = range.end - range.begin;
  if (n > UINT64_MAX - size_) return Fail(ENOMEM);
  pieces_.push_back(Piece{size_, n, 0, ranges_.size()});
  ranges_.push_back(std::move(range));
  size_ += n;
  return base::Error();
}

const Spool::Piece& Spool::PieceAt(base::Offset offset) const {
  assert(offset < size_);
  auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                [](base::Offset at, const Piece& p) { return at < p.at; });
  return *std::prev(after);
}

Spool::Reader::Reader(const Spool& spool) : spool_(&spool) { spool_->readers_++; }

Spool::Reader::Reader(Reader&& other) noexcept
    : spool_(other.spool_),
      next_(other.next_),
      file_(std::move(other.file_)),
      stage_(std::move(other.stage_)),
      staged_(other.staged_),
      staged_block_(other.staged_block_),
      staged_size_(other.staged_size_),
      record_(other.record_) {
  spool_->readers_++;
}

Spool::Reader::~Reader() { spool_->readers_--; }

base::Result<size_t> Spool::Reader::ReadAt(base::Offset offset, char* buf, size_t n) {
  const Spool& spool = *spool_;
  if (offset < next_) {
    // Sent again: every file is opened and every block checked anew, so
    // that a file that went or changed meanwhile is told, not papered over.
    file_.reset();
    staged_ = false;
  }
  if (offset >= spool.size_) return size_t{0};
  n = base::MemIndex(std::min<base::Offset>(n, spool.size_ - offset));
  size_t done = 0;
  while (done < n) {
    const base::Offset at = offset + done;
    const Piece& piece = spool.PieceAt(at);
    const base::Offset into = at - piece.at;
    const size_t want = base::MemIndex(std::min<base::Offset>(n - done, piece.size - into));
    if (piece.range == kInMemory) {
      const char* bytes = spool.is_view_ ? spool.over_.data() : spool.data_;
      std::memcpy(buf + done, bytes + base::MemIndex(piece.from + into), want);
      done += want;
      continue;
    }
    const FileRange& range = spool.ranges_[piece.range];
    const base::Offset from = range.begin + piece.from + into;
    // A stretch that goes on past this buffer is cut so that the next read
    // into the same buffer, as libcurl's are, starts in step with the file:
    // from then on every block goes straight in at full speed.
    size_t take = want;
    if (piece.size - into > n - done) {
      const size_t skew = (reinterpret_cast<uintptr_t>(buf) - from) % kReadAlign;
      const size_t over = (take % kReadAlign + kReadAlign - skew) % kReadAlign;
      if (over < take) take -= over;
    }
    base::Result<size_t> got = ReadRange(range, from, buf + done, take);
    if (!got.ok()) return got.error();
    done += *got;
    if (take < want) break;
  }
  next_ = offset + done;
  return done;
}

base::Error Spool::Reader::Open(const FileRange& range) {
  if (file_ && file_->path() == range.path) return base::Error();
  file_.reset();
  staged_ = false;
  base::Result<fs::File> file = fs::File::Open(range.path, fs::FileTypes::kRegular);
  if (!file.ok()) return Unreadable(range, file.error());
  file_.emplace(std::move(*file));
  return base::Error();
}

base::Result<bool> ReadCheckedBlocks(const fs::File& file, const FileRange& range, uint64_t first,
                                     uint64_t count, char* dst) {
  const uint64_t begin = first * kBlock;
  const uint64_t end = std::min((first + count) * kBlock, range.size);
  base::Result<size_t> got = file.ReadAt(begin, dst, base::MemIndex(end - begin));
  if (!got.ok()) return got.error();
  if (*got < end - begin) return false;
  assert(first >= range.begin / kBlock && count > 0 && end > begin);
  const uint64_t first_digest = first - range.begin / kBlock;
  assert(first_digest + count <= range.digests.size());
  for (uint64_t k = 0; k < count; k++) {
    const uint64_t at = k * kBlock;
    const size_t len = base::MemIndex(std::min<base::Offset>(kBlock, end - begin - at));
    if (Digest(std::string_view(dst + at, len)) != range.digests[first_digest + k]) return false;
  }
  return true;
}

base::Error Spool::Reader::ReadBlocks(const FileRange& range, uint64_t first, uint64_t count,
                                      char* dst) {
  base::Result<bool> same = ReadCheckedBlocks(*file_, range, first, count, dst);
  if (!same.ok()) return Unreadable(range, same.error());
  return *same ? base::Error() : Changed(range);
}

// Serves the bytes of range's file from pos on, up to n of them and at most
// to the range's end: whole blocks straight into buf, the rest through the
// stage.
base::Result<size_t> Spool::Reader::ReadRange(const FileRange& range, base::Offset pos, char* buf,
                                              size_t n) {
  if (base::Error err = Open(range)) return err;
  size_t done = 0;
  while (done < n) {
    const uint64_t at = pos + done;
    const uint64_t block = at / kBlock;
    const uint64_t block_begin = block * kBlock;
    if (at == block_begin && InStepForRead(buf + done, at)) {
      // The blocks that lie wholly in the range and in what is left of buf.
      const uint64_t stop = std::min<uint64_t>(range.end, at + (n - done));
      uint64_t count = (stop - at) / kBlock;
      // The file's last block may be short, and then ends the range.
      if (stop == range.size && (stop - at) % kBlock != 0) count++;
      if (count > 0) {
        const uint64_t len = std::min(count * kBlock, range.size - at);
        record_.direct += count;
        if (base::Error err = ReadBlocks(range, block, count, buf + done)) return err;
        done += base::MemIndex(len);
        continue;
      }
    }
    if (!staged_ || staged_block_ != block) {
      staged_ = false;
      if (stage_.size() == 0) stage_ = ReadBuffer(kBlock);
      record_.staged++;
      if (base::Error err = ReadBlocks(range, block, 1, stage_.data())) return err;
      staged_ = true;
      staged_block_ = block;
      staged_size_ = base::MemIndex(std::min<base::Offset>(kBlock, range.size - block_begin));
    }
    const size_t in_block = base::MemIndex(at - block_begin);
    const size_t take = std::min(n - done, staged_size_ - in_block);
    std::memcpy(buf + done, stage_.data() + in_block, take);
    done += take;
  }
  return done;
}

}  // namespace valmor::sys

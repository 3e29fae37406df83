#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "sys/fs.h"
#include "sys/fs_platform.h"
#include "sys/memory.h"
#include "sys/task.h"

namespace valmor::sys::fs {

namespace {

// A streamed read hands over this much at a time: big enough that the
// hand-overs cost nothing, small enough that the reader starts soon.
constexpr size_t kPart = size_t{4} << 20;

// What the reading thread and the looking one share. The reader alone
// writes dst, and only past arrived; the looker reads only before it.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;    // guarded by mu: dst's bytes read so far
  bool done = false;     // guarded by mu: the reader has ended, on any path
  bool stop = false;     // guarded by mu: the looker wants no more
  base::Error read_err;  // guarded by mu: the reader's, set with done

  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
};

// Reads into dst a part at a time until n bytes, the file's end, an error
// or a stop; done is set however it ends, a throw included, so the looker
// never waits for a reader that is gone.
void ReadParts(File& file, char* dst, size_t n, Stream& s) {
  struct Done {
    Stream& s;
    base::Error err;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.read_err = err;
        s.done = true;
      }
      s.cv.notify_one();
    }
  } done{s, {}};
  for (size_t at = 0; at < n;) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.stop) return;
    }
    const size_t want = std::min(kPart, n - at);
    base::Result<size_t> got = file.ReadInto(dst + at, want);
    if (!got.ok()) done.err = got.error();
    if (!got.ok() || *got == 0) return;
    at += *got;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.arrived = at;
    }
    s.cv.notify_one();
    if (*got < want) return;  // the file's end
  }
}

}  // namespace

base::Result<size_t> File::ReadInto(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    int err = 0;
    const ptrdiff_t k = internal::ReadSome(fd_, read_, dst + got, n - got, err);
    if (k < 0 && err == EINTR) continue;
    if (k < 0) return internal::PathError("read", path_, err);
    if (k == 0) break;
    got += static_cast<size_t>(k);
    read_ += static_cast<size_t>(k);
  }
  return got;
}

base::Result<size_t> File::ReadAt(uint64_t offset, char* dst, size_t n) const {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> k = internal::ReadSomeAt(fd_, path_, offset + got, dst + got, n - got);
    if (!k.ok()) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

base::Result<size_t> File::ReadStreamed(char* dst, size_t n, const Consume& consume) {
  Stream s;
  Task reader([&] { ReadParts(*this, dst, n, s); });
  // Whatever ends the looking, a throw of consume's included, stops the
  // reader before the task joins it.
  struct StopOnExit {
    Stream& s;
    ~StopOnExit() { s.Stop(); }
  } stop_on_exit{s};
  base::Error err;
  size_t seen = 0;
  // While it has nothing new to look at, this thread brings dst's pages
  // into use ahead of the reader: fresh memory costs a fault and a clearing
  // per page, which can cost more than the copy, and so the two share it.
  size_t prepared = 0;
  bool prepare = true;
  for (;;) {
    std::unique_lock<std::mutex> lock(s.mu);
    if (prepare && !s.done && s.arrived == seen) {
      // The reader is filling the part after arrived: the next one on.
      prepared = std::max(prepared, s.arrived + kPart);
      if (prepared < n) {
        lock.unlock();
        const size_t len = std::min(kPart, n - prepared);
        prepare = PrepareForWrite(dst + prepared, len);
        prepared += len;
        continue;
      }
    }
    s.cv.wait(lock, [&] { return s.done || s.arrived > seen; });
    if (s.done) break;
    // A part at a time, so that the end of the reading is noticed soon.
    const size_t now = std::min(s.arrived, seen + kPart);
    lock.unlock();
    if ((err = consume(std::string_view(dst, now)))) break;
    seen = now;
  }
  s.Stop();
  reader.Join();
  if (err) return err;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.read_err) return s.read_err;
  return s.arrived;
}

}  // namespace valmor::sys::fs

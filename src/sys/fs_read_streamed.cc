#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/fs.h"
#include "sys/fs_platform.h"
#include "sys/memory.h"

namespace valmor::sys::fs {

namespace {

// A streamed read hands over this much at a time: big enough that the
// hand-overs cost nothing, small enough that the reader starts soon.
constexpr size_t kPart = size_t{4} << 20;

}  // namespace

base::Result<size_t> File::ReadInto(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    int err = 0;
    const ptrdiff_t k = internal::ReadSome(fd_, dst + got, n - got, err);
    if (k < 0 && err == EINTR) continue;
    if (k < 0) return internal::PathError("read", path_, err);
    if (k == 0) break;
    got += static_cast<size_t>(k);
    read_ += static_cast<size_t>(k);
  }
  return got;
}

base::Result<size_t> File::ReadStreamed(char* dst, size_t n, const Consume& consume) {
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;    // guarded by mu
  bool done = false;     // guarded by mu
  bool stop = false;     // guarded by mu
  base::Error read_err;  // guarded by mu
  auto read = [&] {
    size_t at = 0;
    base::Error err;
    while (at < n) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) break;
      }
      const size_t want = std::min(kPart, n - at);
      base::Result<size_t> got = ReadInto(dst + at, want);
      if (!got.ok()) err = got.error();
      if (!got.ok() || *got == 0) break;
      at += *got;
      {
        std::lock_guard<std::mutex> lock(mu);
        arrived = at;
      }
      cv.notify_one();
      if (*got < want) break;  // the file's end
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      read_err = err;
      done = true;
    }
    cv.notify_one();
  };
  std::thread helper;
  try {
    helper = std::thread(read);
  } catch (const std::system_error&) {
    read();  // no thread to spare: the reading first, then the looking
  }

  base::Error err;
  size_t seen = 0;
  // Where this thread stands in bringing dst's pages into use ahead of the
  // reader, while it has nothing new to look at: fresh memory costs a fault
  // and a clearing per page, which can cost more than the copy, and so the
  // two threads share it.
  size_t prepared = 0;
  bool prepare = true;
  for (;;) {
    size_t now;
    bool over;
    {
      std::unique_lock<std::mutex> lock(mu);
      if (prepare && !done && arrived == seen) {
        // The reader is filling the part after arrived: the next one on.
        prepared = std::max(prepared, arrived + kPart);
        if (prepared < n) {
          lock.unlock();
          const size_t len = std::min(kPart, n - prepared);
          prepare = PrepareForWrite(dst + prepared, len);
          prepared += len;
          continue;
        }
      }
      cv.wait(lock, [&] { return done || arrived > seen; });
      // A part at a time, so that the end of the reading is noticed soon.
      now = std::min(arrived, seen + kPart);
      over = done;
    }
    if (over) break;
    if ((err = consume(std::string_view(dst, now)))) break;
    seen = now;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  if (helper.joinable()) helper.join();
  if (err) return err;
  if (read_err) return read_err;
  return arrived;
}

}  // namespace valmor::sys::fs

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "report/internal.h"

namespace valmor::report::internal {

namespace {

// More workers than this gain nothing: the files come from the page cache,
// and the commits, one at a time, would become the bottleneck.
constexpr unsigned kMaxWorkers = 4;

// pack, with memory that runs out told as an error that names the file.
base::Result<Packed> packOne(PackFunc pack, const std::string& file, sys::fs::FileTypes types,
                             Scratch& scratch, const Turn& turn) {
  try {
    return pack(file, types, scratch, turn);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return outOfMemory(file);
}

// Files packed by several threads at once and committed to the body in
// their order. Each worker takes the next file, packs it into its own
// buffers, and then either commits it, when every file before it is in,
// or parks it and waits. The worker that commits a file goes on to commit
// the parked files that follow it, so that no thread sits between them.
// At most one packed file waits per worker: what is read ahead stays
// within a file per worker. A file that asks for its turn at the body
// (Turn) holds its worker until every file before it is in; it is then the
// next to commit, so nobody else touches the body while it is filled.
//
// A failure is committed like a payload: it stops the packing when its
// turn comes, so that the error of the first failing file in order wins,
// and failures of files after it, read ahead, are never seen.
class Pool {
 public:
  Pool(const PathList& files, PackFunc pack, sys::Spool& body, size_t workers)
      : files_(files), pack_(pack), body_(body), parked_(workers) {}

  base::Result<int64_t> Run() {
    std::vector<std::thread> threads;
    for (size_t w = 1; w < parked_.size(); w++) {
      try {
        threads.emplace_back(&Pool::Work, this, w);
      } catch (const std::system_error&) {
        break;  // no thread to spare: those started, and this one, do the work
      }
    }
    Work(0);
    for (std::thread& t : threads) t.join();
    if (error_) return error_;
    return results_;
  }

 private:
  struct Parked {
    size_t index = 0;
    const base::Result<Packed>* packed = nullptr;  // none: nothing parked
  };

  void Work(size_t w) {
    Scratch scratch;
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || next_ == files_.size()) return;
        i = next_++;
      }
      const std::string file(files_[i]);
      const Turn turn = [this, i]() -> sys::Spool* {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || committed_ == i; });
        return stop_ ? nullptr : &body_;
      };
      const base::Result<Packed> packed =
          packOne(pack_, file, readableTypes(files_.flags(i)), scratch, turn);

      std::unique_lock<std::mutex> lock(mu_);
      if (stop_) return;
      if (i != committed_) {
        // scratch holds the payload until a committer has taken it.
        parked_[w] = Parked{i, &packed};
        cv_.wait(lock, [&] { return stop_ || parked_[w].packed == nullptr; });
        if (stop_) return;
        continue;
      }
      Commit(file, packed);
      while (!stop_) {
        auto next = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) {
          return p.packed != nullptr && p.index == committed_;
        });
        if (next == parked_.end()) break;
        Commit(std::string(files_[next->index]), *next->packed);
        next->packed = nullptr;
      }
      // Parked files were taken, or a file waits for its turn.
      cv_.notify_all();
    }
  }

  // Appends a packed file to the body; under mu_, in order.
  void Commit(const std::string& file, const base::Result<Packed>& packed) {
    if (!packed.ok()) {
      error_ = packed.error();
      stop_ = true;
      return;
    }
    if ((!packed->in_body && body_.Write(packed->payload)) || body_.Write("\n")) {
      error_ = outOfMemory(file);
      stop_ = true;
      return;
    }
    results_ += packed->results;
    committed_++;
  }

  const PathList& files_;
  const PackFunc pack_;

  std::mutex mu_;
  std::condition_variable cv_;
  sys::Spool& body_;            // guarded by mu_
  std::vector<Parked> parked_;  // guarded by mu_; one for each worker
  size_t next_ = 0;             // guarded by mu_: the next file to take
  size_t committed_ = 0;        // guarded by mu_: the files in the body
  int64_t results_ = 0;         // guarded by mu_
  base::Error error_;           // guarded by mu_
  bool stop_ = false;           // guarded by mu_
};

}  // namespace

size_t packWorkers(size_t files) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({cores, size_t{kMaxWorkers}, files}));
}

base::Result<int64_t> packFiles(const PathList& files, PackFunc pack, sys::Spool& body,
                                size_t workers) {
  if (workers == 0) workers = packWorkers(files.size());
  if (workers > 1) return Pool(files, pack, body, workers).Run();
  Scratch scratch;
  const Turn turn = [&body] { return &body; };
  int64_t results = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string file(files[i]);
    base::Result<Packed> packed =
        packOne(pack, file, readableTypes(files.flags(i)), scratch, turn);
    if (!packed.ok()) return packed.error();
    if ((!packed->in_body && body.Write(packed->payload)) || body.Write("\n")) {
      return outOfMemory(file);
    }
    results += packed->results;
  }
  return results;
}

}  // namespace valmor::report::internal

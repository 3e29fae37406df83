#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "report/internal.h"
#include "sys/task.h"

namespace valmor::report::internal {

namespace {

// More workers than this gain nothing: the files come from the page cache,
// and the commits, one at a time, would become the bottleneck.
constexpr unsigned kMaxWorkers = 4;

// Files packed by several threads at once and committed to the body in
// their order; one worker is the same pool with no thread of its own. Each
// worker takes the next file, packs it into its own buffers, and then
// either commits it, when every file before it is in, or parks it and
// waits. The worker that commits a file goes on to commit the parked files
// that follow it, so that no thread sits between them. At most one packed
// file waits per worker: what is read ahead stays within a file per worker.
//
// The body has one writer: the worker that holds mu_ and commits the next
// file in order; every other worker packs into its own Scratch (a big
// file's payload is a range of the file, small whatever the file's size)
// or waits.
//
// A failure is committed like a payload: it stops the packing when its
// turn comes, so that the error of the first failing file in order wins,
// and failures of files after it, read ahead, are never seen. Nothing a
// packer throws leaves its worker: it becomes the failure of its file.
class Pool {
 public:
  Pool(const PathList& files, PackFunc pack, sys::Spool& body, size_t workers)
      : files_(files), pack_(pack), workers_(workers), body_(body), parked_(workers) {}

  base::Result<int64_t> Run() {
    // Made before any thread starts, for a failure whose own error can't
    // be made for want of memory.
    fallback_ = base::NewError("не хватает памяти, чтобы собрать отчёт");
    {
      // Declared after everything Work uses, so joined before any of it
      // goes; where no thread can start, a task does its share at once.
      std::vector<std::unique_ptr<sys::Task>> others;
      for (size_t w = 1; w < workers_; w++) {
        others.push_back(std::make_unique<sys::Task>([this, w] { Work(w); }));
      }
      Work(0);
    }
    base::MutexLock lock(mu_);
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
        base::MutexLock lock(mu_);
        if (stop_ || next_ == files_.size()) return;
        i = next_++;
      }
      const base::Result<Packed> packed = PackOne(i, scratch);

      base::MutexLock lock(mu_);
      if (stop_) return;
      if (i != committed_) {
        // scratch holds the payload until a committer has taken it.
        parked_[w] = Parked{i, &packed};
        while (!stop_ && parked_[w].packed != nullptr) cv_.Wait(mu_);
        if (stop_) return;
        continue;
      }
      Commit(i, packed);
      while (!stop_) {
        Parked* next = ParkedNext();
        if (next == nullptr) break;
        Commit(next->index, *next->packed);
        next->packed = nullptr;
      }
      // Parked files were taken, or a file waits for its turn.
      cv_.NotifyAll();
    }
  }

  // Packs file i; whatever is thrown on the way is its failure.
  base::Result<Packed> PackOne(size_t i, Scratch& scratch) noexcept {
    try {
      try {
        const std::string file(files_[i]);
        return pack_(file, readableTypes(files_.flags(i)), scratch);
      } catch (const std::exception&) {
        // Memory ran out (bad_alloc, length_error), or a thread or a lock
        // could not be had: told the same way.
        return outOfMemory(files_[i]);
      }
    } catch (const std::exception&) {
      return fallback_;
    }
  }

  // The parked file whose turn it is, if any.
  Parked* ParkedNext() VALMOR_REQUIRES(mu_) {
    for (Parked& p : parked_) {
      if (p.packed != nullptr && p.index == committed_) return &p;
    }
    return nullptr;
  }

  // Appends a packed file to the body; under mu_, in order.
  void Commit(size_t i, const base::Result<Packed>& packed) noexcept VALMOR_REQUIRES(mu_) {
    if (!packed.ok()) {
      error_ = packed.error();
      stop_ = true;
      return;
    }
    const base::Error err =
        packed->range ? body_.AppendRange(*packed->range) : body_.Write(packed->payload);
    if (err || body_.Write("\n")) {
      try {
        error_ = outOfMemory(files_[i]);
      } catch (const std::exception&) {
        error_ = fallback_;
      }
      stop_ = true;
      return;
    }
    results_ += packed->results;
    committed_++;
  }

  const PathList& files_;
  const PackFunc pack_;
  const size_t workers_;

  base::Mutex mu_;
  base::CondVar cv_;
  sys::Spool& body_ VALMOR_GUARDED_BY(mu_);  // written by the committer
  std::vector<Parked> parked_ VALMOR_GUARDED_BY(mu_);  // one for each worker
  size_t next_ VALMOR_GUARDED_BY(mu_) = 0;             // the next file to take
  size_t committed_ VALMOR_GUARDED_BY(mu_) = 0;        // the files in the body
  int64_t results_ VALMOR_GUARDED_BY(mu_) = 0;
  base::Error error_ VALMOR_GUARDED_BY(mu_);
  bool stop_ VALMOR_GUARDED_BY(mu_) = false;
  base::Error fallback_;        // set before the workers start, then only read
};

}  // namespace

size_t packWorkers(size_t files) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({cores, size_t{kMaxWorkers}, files}));
}

base::Result<int64_t> packFiles(const PathList& files, PackFunc pack, sys::Spool& body,
                                size_t workers) {
  if (workers == 0) workers = packWorkers(files.size());
  return Pool(files, pack, body, std::max<size_t>(1, workers)).Run();
}

}  // namespace valmor::report::internal

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "report/internal.h"
#include "sys/digest.h"
#include "sys/fs_testing.h"
#include "sys/memory.h"
#include "sys/spool_testing.h"
#include "sys/task.h"

namespace valmor::report::internal {
namespace {

using sys::fs::TempDir;

// The file's bytes as its payload; "bad..." fails, naming the file,
// "slow..." takes a few milliseconds first, so that files after it finish
// sooner and wait for their turn, and "range..." is left in the file, as a
// big file is; "oom" throws as a packer does when memory runs out.
// Results: 1 a file.
base::Result<Packed> packEcho(const std::string& file, sys::fs::FileTypes types,
                              Scratch& scratch) {
  std::string& in = scratch.in;
  in.clear();
  if (base::Error err = sys::fs::AppendFile(file, in, types)) return err;
  if (in.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (in.find("bad") != std::string::npos) return base::Errorf("%s: плохой", file);
  if (in.find("oom") != std::string::npos) throw std::bad_alloc();
  if (in.starts_with("range")) {
    sys::FileRange range{file, 0, in.size(), in.size(), {sys::Digest(in)}};
    return Packed{{}, 1, std::move(range)};
  }
  return Packed{in, 1, std::nullopt};
}

// Every worker count gives the same body, or the same error: that of the
// first failing file in order, whichever failure was met first in time.
TEST(PackFiles, SameBodyAndFirstErrorWhateverTheWorkers) {
  const struct {
    std::string name;
    std::vector<std::string> contents;
    int first_bad = -1;  // the index whose error wins
  } cases[] = {
      {"all good", {"slow a", "b", "c", "slow d", "e", "f", "g", "slow h", "i"}},
      {"some left in their files",
       {"range a", "slow b", "range c", "range d", "e", "slow f", "range g"}},
      {"failure before one left in its file", {"a", "slow bad b", "range c", "range d"}, 1},
      {"one file", {"only"}},
      {"later failures are read ahead", {"a", "slow b", "slow bad c", "bad d", "bad e", "f"}, 2},
      {"first fails slowly", {"slow bad", "bad", "bad", "x"}, 0},
      {"last fails", {"a", "b", "c", "d", "e", "slow bad"}, 5},
      // Memory that runs out inside a packer, on whichever thread.
      {"out of memory", {"a", "slow b", "oom", "bad d", "oom"}, 2},
      {"out of memory after a failure", {"slow a", "slow bad", "oom", "oom"}, 1},
      {"out of memory first", {"slow oom", "range b", "oom"}, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    PathList files;
    std::string want;
    for (size_t i = 0; i < c.contents.size(); i++) {
      files.Add(dir.Write("f" + std::to_string(100 + i), c.contents[i]), kListedRegular);
      want += c.contents[i] + "\n";
    }
    for (const size_t workers : {1, 2, 3, 8}) {
     for (const bool threads : {true, false}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers" +
                   (threads ? "" : ", no thread can start"));
      std::optional<sys::Task::NoThreads> no_threads;
      if (!threads) no_threads.emplace();
      // Repeated: which worker meets which file changes from run to run.
      for (int round = 0; round < 5; round++) {
        sys::Spool body;
        base::Result<int64_t> got = packFiles(files, packEcho, body, workers);
        if (c.first_bad >= 0) {
          ASSERT_FALSE(got.ok());
          const std::string& bad = c.contents[c.first_bad];
          EXPECT_EQ(got.error().Text(),
                    std::string(files[c.first_bad]) +
                        (bad.find("oom") != std::string::npos
                             ? ": не хватает памяти, чтобы собрать отчёт"
                             : ": плохой"));
          continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(*got, static_cast<int64_t>(c.contents.size()));
        EXPECT_EQ(*sys::ReadAll(body), want);
      }
     }
    }
  }
}

// A commit that can't write (no memory left for the body) fails with the
// error of its file, in order, whatever the workers.
TEST(PackFiles, CommitThatCannotWrite) {
  TempDir dir;
  PathList files;
  files.Add(dir.Write("a", "small"), kListedRegular);
  files.Add(dir.Write("b", std::string(size_t{3} << 20, 'x')), kListedRegular);
  files.Add(dir.Write("c", "bad"), kListedRegular);
  for (const size_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    sys::Spool body;
    sys::FakeAvailableMemory fake(size_t{1} << 20);
    base::Result<int64_t> got = packFiles(files, packEcho, body, workers);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), std::string(files[1]) + ": не хватает памяти, чтобы собрать отчёт");
  }
}

}  // namespace
}  // namespace valmor::report::internal

// The split scan of big JUnit files, measured from inside: for each file,
// where the second half started, whether the halves joined, the bytes read
// against the file's size (1.00 when every byte is read once), and the
// scan's wall time with two threads and with one (the split's gain), the
// median and the spread of RUNS runs each, and its CPU time (all threads).
//
//   split_bench [--runs N] FILE...

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "report/internal.h"
#include "sys/fs.h"
#include "sys/task.h"

namespace {

using valmor::report::internal::BigScan;
using valmor::report::internal::packBigJUnit;
namespace fs = valmor::sys::fs;

struct Run {
  double seconds = 0;
  double cpu = 0;  // user + system, all threads
  BigScan scan;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::optional<Run> Once(const std::string& path, bool threads) {
  std::optional<valmor::sys::Task::NoThreads> one;
  if (!threads) one.emplace();
  auto file = fs::File::Open(path, fs::FileTypes::kRegular);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().Text().c_str());
    return std::nullopt;
  }
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  auto packed = packBigJUnit(*file, &run.scan);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = CpuSeconds() - cpu;
  if (!packed.ok()) {
    std::fprintf(stderr, "%s\n", packed.error().Text().c_str());
    return std::nullopt;
  }
  return run;
}

double Median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  int runs = 3;
  if (files.size() >= 2 && files[0] == "--runs") {
    runs = std::max(1, std::atoi(files[1].c_str()));
    files.erase(files.begin(), files.begin() + 2);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: split_bench [--runs N] FILE...\n");
    return 2;
  }
  for (const std::string& path : files) {
    auto size = fs::Stat(path);
    if (!size.ok()) {
      std::fprintf(stderr, "%s\n", size.error().Text().c_str());
      return 1;
    }
    std::vector<double> two, one, two_cpu, one_cpu;
    BigScan scan;
    bool joined_always = true;
    // Paired: each round one run with two threads, one with one.
    for (int i = 0; i < runs; i++) {
      for (const bool threads : {true, false}) {
        std::optional<Run> run = Once(path, threads);
        if (!run) return 1;
        (threads ? two : one).push_back(run->seconds);
        (threads ? two_cpu : one_cpu).push_back(run->cpu);
        if (threads) {
          scan = run->scan;
          joined_always = joined_always && run->scan.joined;
        }
      }
    }
    const double mb = static_cast<double>(size->size) / 1e6;
    std::printf(
        "file=%s mb=%.1f split=%llu joined=%s read_ratio=%.3f two_threads_s=%.3f (%.3f-%.3f) "
        "one_thread_s=%.3f (%.3f-%.3f) gain=%.2f cpu_two_s=%.3f cpu_one_s=%.3f\n",
        path.c_str(), mb, static_cast<unsigned long long>(scan.split),
        scan.split == 0 ? "no split"
        : joined_always ? "yes"
                        : "no",
        static_cast<double>(scan.read) / static_cast<double>(size->size), Median(two),
        *std::min_element(two.begin(), two.end()), *std::max_element(two.begin(), two.end()),
        Median(one), *std::min_element(one.begin(), one.end()),
        *std::max_element(one.begin(), one.end()), Median(one) / Median(two), Median(two_cpu),
        Median(one_cpu));
  }
  return 0;
}

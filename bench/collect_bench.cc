// Collects a report the way the upload command does and prints what it cost:
// files, MB of report files, wall seconds, MB/s, peak RSS, and the memory
// budget (the bytes of the small files + 96 MB: a JUnit file from 4 MiB on
// stays in its file, and the body holds a stretch of it). The tokenizer alone is timed by
// xml_bench.
//
//   collect_bench [--format NAME] PATH...

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "report/report.h"
#include "sys/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double MB(double bytes) { return bytes / 1e6; }

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string format = "auto";
  if (args.size() >= 2 && args[0] == "--format") {
    format = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: collect_bench [--format NAME] PATH...\n");
    return 2;
  }

  const Clock::time_point start = Clock::now();
  auto body = valmor::report::Collect(format, args);
  const double seconds = Seconds(start);
  const double peak = PeakRssMB();
  if (!body.ok()) {
    std::fprintf(stderr, "%s\n", body.error().Text().c_str());
    return 1;
  }

  constexpr double kBigFrom = 4 << 20;
  const bool junit = body->Format.str() == "junit";
  double input = 0, small = 0;
  for (size_t i = 0; i < body->Files.size(); i++) {
    auto info = valmor::sys::fs::Stat(std::string(body->Files[i]));
    if (!info.ok()) continue;
    const auto size = static_cast<double>(info->size);
    input += size;
    if (!junit || size < kBigFrom) small += size;
  }
  const double budget = MB(small) + 96;
  std::printf(
      "format=%s files=%zu results=%lld mb=%.1f seconds=%.3f mb_per_s=%.0f peak_rss_mb=%.1f "
      "body_mb=%.1f small_mb=%.1f budget_mb=%.1f\n",
      body->Format.str().c_str(), body->Files.size(), static_cast<long long>(body->Results),
      MB(input), seconds, MB(input) / seconds, peak, MB(body->Bytes.size()), MB(small), budget);
  return 0;
}

// What sending a big file's stretch costs: a body that holds one file as a
// stretch (its block digests taken by one read of it first), read front to
// back through a Spool::Reader with libcurl's 2 MiB buffer, against the same
// bytes held in memory. Prints MB, seconds, MB/s and the peak RSS after
// each step; the file is read from the page cache (read once before).
//
//   body_read_bench FILE

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/digest.h"
#include "sys/fs.h"
#include "sys/read_buffer.h"
#include "sys/spool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

void Report(const char* what, size_t bytes, double seconds) {
  std::printf("%-34s %8.1f MB %7.3f s %8.0f MB/s  peak RSS %7.1f MB\n", what, bytes / 1e6, seconds,
              bytes / 1e6 / seconds, PeakRssMB());
}

// Reads the whole body as libcurl does, a buffer at a time; false on error.
bool Drain(const valmor::sys::Spool& body, size_t& sum) {
  valmor::sys::Spool::Reader reader(body);
  std::vector<char> buf(size_t{2} << 20);
  size_t at = 0;
  sum = 0;
  for (;;) {
    valmor::base::Result<size_t> got = reader.ReadAt(at, buf.data(), buf.size());
    if (!got.ok()) {
      std::fprintf(stderr, "%s\n", got.error().Text().c_str());
      return false;
    }
    if (*got == 0) return at == body.size();
    for (size_t i = 0; i < *got; i += 4096) sum += static_cast<unsigned char>(buf[i]);
    at += *got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valmor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: body_read_bench FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  base::Result<sys::fs::File> file = sys::fs::File::Open(path, sys::fs::FileTypes::kRegular);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().Text().c_str());
    return 1;
  }
  const size_t size = file->size();
  std::printf("%s: %.1f MB\n", path.c_str(), size / 1e6);

  // The scan's share: one read of the file, a digest per block.
  sys::FileRange range{path, 0, size, size, {}};
  // Aligned as the scan's window is (sys/read_buffer.h).
  sys::ReadBuffer block(sys::kDigestBlock);
  auto start = Clock::now();
  for (uint64_t at = 0; at < size; at += sys::kDigestBlock) {
    base::Result<size_t> got = file->ReadAt(at, block.data(), block.size());
    if (!got.ok()) {
      std::fprintf(stderr, "%s\n", got.error().Text().c_str());
      return 1;
    }
    range.digests.push_back(sys::Digest(std::string_view(block.data(), *got)));
  }
  Report("read + digests (the scan's share)", size, Seconds(start));

  sys::Spool stretch;
  if (base::Error err = stretch.AppendRange(std::move(range))) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  size_t sum_stretch = 0;
  start = Clock::now();
  if (!Drain(stretch, sum_stretch)) return 1;
  Report("send the stretch (read + check)", size, Seconds(start));

  // The old way for comparison: the file's bytes in the body's memory.
  sys::Spool in_memory;
  start = Clock::now();
  for (uint64_t at = 0; at < size; at += block.size()) {
    base::Result<size_t> got = file->ReadAt(at, block.data(), block.size());
    if (!got.ok() || in_memory.Write(std::string_view(block.data(), *got))) return 1;
  }
  Report("file into memory (old body)", size, Seconds(start));
  size_t sum_memory = 0;
  start = Clock::now();
  if (!Drain(in_memory, sum_memory)) return 1;
  Report("send from memory", size, Seconds(start));
  std::printf("sums: %zu %zu (%s)\n", sum_stretch, sum_memory,
              sum_stretch == sum_memory ? "equal" : "DIFFER");
  return sum_stretch == sum_memory ? 0 : 1;
}

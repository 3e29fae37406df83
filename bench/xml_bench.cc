// The XML tokenizer alone, over files already in memory: MB/s in CPU time of
// the thread (best of the rounds), so that other load on the machine counts
// less than in wall time. With --chunk, the tokenizer is fed the file in
// pieces of that many bytes, as a reader that runs ahead would give them.
//
//   xml_bench [--rounds N] [--chunk BYTES] FILE...

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fs.h"
#include "text/xml.h"

namespace {

using valmor::text::xml::Tokenizer;
using valmor::text::xml::TokenKind;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Tokens in the whole input, or -1 after an error, which is printed.
long Whole(std::string_view data) {
  Tokenizer tokenizer(data);
  for (long tokens = 0;; tokens++) {
    auto token = tokenizer.Next();
    if (!token.ok()) {
      std::fprintf(stderr, "%s\n", token.error().Text().c_str());
      return -1;
    }
    if (token->kind == TokenKind::kEnd) return tokens;
  }
}

// The same, the input given chunk bytes more at each kNeedMore.
long Streamed(std::string_view data, size_t chunk) {
  size_t given = std::min(chunk, data.size());
  Tokenizer tokenizer(data.substr(0, given), nullptr, given == data.size());
  for (long tokens = 0;;) {
    auto token = tokenizer.Next();
    if (!token.ok()) {
      std::fprintf(stderr, "%s\n", token.error().Text().c_str());
      return -1;
    }
    if (token->kind == TokenKind::kEnd) return tokens;
    if (token->kind == TokenKind::kNeedMore) {
      given = std::min(given + chunk, data.size());
      tokenizer.Extend(data.substr(0, given), given == data.size());
    } else {
      tokens++;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rounds = 5;
  size_t chunk = 0;
  while (args.size() >= 2 && (args[0] == "--rounds" || args[0] == "--chunk")) {
    if (args[0] == "--rounds") rounds = std::max(1, std::atoi(args[1].c_str()));
    if (args[0] == "--chunk") chunk = std::strtoul(args[1].c_str(), nullptr, 10);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: xml_bench [--rounds N] [--chunk BYTES] FILE...\n");
    return 2;
  }
  for (const std::string& file : args) {
    auto data = valmor::sys::fs::ReadFile(file);
    if (!data.ok()) {
      std::fprintf(stderr, "%s\n", data.error().Text().c_str());
      return 1;
    }
    double best = 1e9;
    long tokens = 0;
    for (int round = 0; round < rounds; round++) {
      const double start = ThreadCpuSeconds();
      tokens = chunk ? Streamed(*data, chunk) : Whole(*data);
      if (tokens < 0) return 1;
      best = std::min(best, ThreadCpuSeconds() - start);
    }
    const double mb = static_cast<double>(data->size()) / 1e6;
    std::printf("xml file=%s chunk=%zu mb=%.1f tokens=%ld cpu_seconds=%.4f mb_per_s=%.0f\n",
                file.c_str(), chunk, mb, tokens, best, mb / best);
  }
  return 0;
}

// Throughput of the JSON validator, compactor and parser on result files
// of the kind Allure writes: pretty-printed, nested steps, mostly ASCII with
// some Cyrillic and escapes. Prints MB/s of thread CPU time for each.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "text/json.h"

namespace {

using valmor::base::Error;
using valmor::text::json::Compact;
using valmor::text::json::Parse;
using valmor::text::json::Valid;

void Indent(std::string& out, int level) { out.append(2 * level, ' '); }

// One pretty-printed result object with `steps` nested steps.
std::string Result(int id, int steps) {
  std::string s = "{\n";
  auto field = [&](int level, const std::string& key, const std::string& value, bool last) {
    Indent(s, level);
    s += "\"" + key + "\": " + value + (last ? "\n" : ",\n");
  };
  field(1, "uuid", "\"5d3c0f1e-8a1b-4c7e-9f00-" + std::to_string(100000 + id) + "\"", false);
  field(1, "name", "\"Оформление заказа с промокодом №" + std::to_string(id) + "\"", false);
  field(1, "fullName", "\"com.example.shop.CheckoutTest.applyPromo\"", false);
  field(1, "status", id % 7 == 0 ? "\"failed\"" : "\"passed\"", false);
  field(1, "statusDetails",
        "{\"message\": \"expected:<1> but was:<2>\\n\\tat Checkout.java:42\", \"trace\": \"\"}",
        false);
  field(1, "start", std::to_string(1700000000000LL + id), false);
  field(1, "stop", std::to_string(1700000000950LL + id), false);
  Indent(s, 1);
  s += "\"labels\": [\n";
  const char* labels[][2] = {
      {"suite", "Checkout"}, {"feature", "Промокоды"}, {"severity", "normal"}};
  for (int i = 0; i < 3; i++) {
    Indent(s, 2);
    s += std::string("{\n      \"name\": \"") + labels[i][0] + "\",\n      \"value\": \"" +
         labels[i][1] + "\"\n    }" + (i < 2 ? ",\n" : "\n");
  }
  Indent(s, 1);
  s += "],\n";
  Indent(s, 1);
  s += "\"steps\": [\n";
  for (int i = 0; i < steps; i++) {
    Indent(s, 2);
    s += "{\n";
    field(3, "name", "\"Шаг " + std::to_string(i) + ": open page \\\"/cart\\\"\"", false);
    field(3, "status", "\"passed\"", false);
    field(3, "parameters", "[ ]", false);
    field(3, "start", std::to_string(1700000000100LL + i), false);
    field(3, "stop", std::to_string(1700000000200LL + i), true);
    Indent(s, 2);
    s += i + 1 < steps ? "},\n" : "}\n";
  }
  Indent(s, 1);
  s += "]\n}\n";
  return s;
}

// The CPU time of this thread: on a shared machine, time spent waiting for
// a core would otherwise count against the code.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Prints the best of `rounds` runs: other work on the machine only ever
// slows a run down.
template <class F>
void Measure(const char* what, const std::string& input, int rounds, F f) {
  f();  // warm caches and allocations
  double best = 1e9;
  for (int i = 0; i < rounds; i++) {
    double start = CpuSeconds();
    f();
    best = std::min(best, CpuSeconds() - start);
  }
  std::printf("%-28s %8.1f MB/s\n", what, static_cast<double>(input.size()) / 1e6 / best);
}

}  // namespace

int main() {
  // One array of results: a single text of about 32 MB.
  std::string pretty = "[\n";
  for (int id = 0; id < 8000; id++) {
    pretty += Result(id, 20);
    pretty += id + 1 < 8000 ? ",\n" : "\n";
  }
  pretty += "]\n";
  std::string compact;
  if (Error err = Compact(pretty, compact); err) {
    std::fprintf(stderr, "bench input invalid: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("input: %.1f MB pretty-printed, %.1f MB compact\n", pretty.size() / 1e6,
              compact.size() / 1e6);

  // A 4 MiB slice of results, the size of the largest answer Parse sees.
  std::string answer = "[";
  for (int id = 0; answer.size() < (4u << 20) - 8192; id++) {
    if (id > 0) answer += ",";
    answer += Result(id, 4);
  }
  answer += "]";

  const int rounds = 10;
  bool all_valid = true;
  std::string out;
  out.reserve(pretty.size());
  Measure("Compact (pretty input)", pretty, rounds, [&] {
    out.clear();
    all_valid &= !Compact(pretty, out);
  });
  Measure("Compact (compact input)", compact, rounds, [&] {
    out.clear();
    all_valid &= !Compact(compact, out);
  });
  Measure("Valid (pretty input)", pretty, rounds, [&] { all_valid &= Valid(pretty); });
  Measure("Valid (compact input)", compact, rounds, [&] { all_valid &= Valid(compact); });
  Measure("Parse (4 MiB pretty answer)", answer, rounds, [&] { all_valid &= Parse(answer).ok(); });
  if (!all_valid) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  return 0;
}

#include "app/flag_hints.h"

#include <algorithm>
#include <sstream>

#include "app/internal.h"
#include "base/ascii.h"
#include "base/format.h"

namespace valmor::app {

namespace {

// Edits that turn a into b: insertions, deletions, substitutions and swaps
// of neighbours (the optimal string alignment distance).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The flag's name in arg ("-env", "--env=stage"), or empty when arg is not
// written as a flag.
std::string_view flagName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

}  // namespace

std::string nearestFlag(std::string_view name, const std::vector<std::string>& names) {
  if (name.empty()) return {};
  const std::string folded = base::ascii::ToLower(name);
  for (const std::string& n : names) {
    if (base::ascii::ToLower(n) == folded) return n;
  }
  // The one name that starts with prefix, or none.
  auto only_starting_with = [&names](std::string_view prefix) -> std::string {
    std::string found;
    for (const std::string& n : names) {
      if (!n.starts_with(prefix)) continue;
      if (!found.empty()) return {};
      found = n;
    }
    return found;
  };
  if (folded.size() >= 3) {
    if (std::string begun = only_starting_with(folded); !begun.empty()) return begun;
  }
  // A word cut or bent at its end ("retry" for "retries") keeps its start.
  if (folded.size() >= 4) {
    if (std::string alike = only_starting_with(std::string_view(folded).substr(0, 4));
        !alike.empty()) {
      return alike;
    }
  }
  // One edit in a short name, two in a longer one: beyond that a "did you
  // mean" guesses more than it helps.
  const size_t limit = folded.size() <= 4 ? 1 : 2;
  std::string best;
  size_t best_distance = limit + 1;
  for (const std::string& n : names) {
    const size_t distance = editDistance(folded, n);
    if (distance < best_distance) {
      best = n;
      best_distance = distance;
    }
  }
  return best;
}

std::string flagHint(const base::FlagSet& flags, const base::FlagSet::Failure& failure) {
  using Kind = base::FlagSet::Failure::Kind;
  if (failure.kind == Kind::kUndefined) {
    if (base::ascii::ToLower(failure.name) == "token") {
      return "  токен берётся только из окружения, VALMOR_TOKEN: флагом он попал бы в лог CI\n";
    }
    const std::string near = nearestFlag(failure.name, flags.Names());
    if (!near.empty()) return base::Sprintf("  может быть, -%s?\n", near);
    return {};
  }
  if (failure.kind == Kind::kBadValue && flags.KindOf(failure.name) == "duration") {
    return "  длительность пишется с единицей: 30s, 2m, 1m30s (0 — без ограничения)\n";
  }
  return {};
}

std::string misplacedFlag(const std::vector<std::string>& paths) {
  std::ostringstream unused;
  base::FlagSet flags("upload", unused);
  options scratch;
  defineFlags(flags, scratch);
  for (size_t i = 1; i < paths.size(); i++) {
    const std::string_view kind = flags.KindOf(flagName(paths[i]));
    if (kind.empty()) continue;
    std::string moved = paths[i];
    if (kind != "bool" && paths[i].find('=') == std::string::npos && i + 1 < paths.size()) {
      moved += " " + paths[i + 1];
    }
    return moved;
  }
  return {};
}

}  // namespace valmor::app

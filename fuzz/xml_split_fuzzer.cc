// The tokenizer fed the input in pieces must give what it gives for the
// whole: the same token kinds, names, raw bytes and offsets, and the same
// error text. Small inputs are cut once at every offset; bigger ones at
// offsets taken from their bytes. Each is also fed in steps of a few sizes.
// And split between two tokenizers at a "<" (a fragment from there on,
// joined to the one that read up to it), it gives the same again. Through
// a window that lets go of what the tokenizer no longer needs (each piece
// in a buffer of its own, the last one freed), it gives the same tokens,
// those cut by the window showing their last bytes only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/xml.h"

namespace {

using valmor::base::Error;
using valmor::base::NewError;
using valmor::text::xml::Tokenizer;
using valmor::text::xml::TokenKind;

struct Seen {
  TokenKind kind;
  std::string_view name, local, raw;
  std::string error;
  bool operator==(const Seen&) const = default;
};

Error Hook(std::string_view label) {
  return label.starts_with("x") ? NewError("нет") : Error();
}

// The tokens of input given up to each of cuts (rising) in turn, then whole.
std::vector<Seen> Run(std::string_view input, const std::vector<size_t>& cuts) {
  size_t next = 0;
  Tokenizer tokens(cuts.empty() ? input : input.substr(0, cuts[next++]), Hook, cuts.empty());
  bool final = cuts.empty();
  std::vector<Seen> seen;
  const size_t bound = 2 * input.size() + cuts.size() + 4;
  for (size_t step = 0; step < bound; step++) {
    const size_t begin = tokens.offset();
    auto token = tokens.Next();
    if (!token.ok()) {
      seen.push_back(Seen{TokenKind::kEnd, {}, {}, {}, token.error().Text()});
      return seen;
    }
    if (token->kind == TokenKind::kNeedMore) {
      if (final || tokens.offset() != begin) std::abort();
      final = next == cuts.size();
      tokens.Extend(final ? input : input.substr(0, cuts[next++]), final);
      continue;
    }
    if (token->kind == TokenKind::kEnd) {
      seen.push_back(Seen{TokenKind::kEnd, {}, {}, input.substr(begin), {}});
      return seen;
    }
    if (token->raw.data() != input.data() + begin || tokens.offset() != begin + token->raw.size()) {
      std::abort();
    }
    seen.push_back(Seen{token->kind, token->name, token->local, token->raw, {}});
  }
  std::abort();  // every token but an empty element's end takes input
}

// Run through a window: at each cut, the bytes the tokenizer still needs on.
// Names are copied to kept before their window goes.
std::vector<Seen> RunWindowed(std::string_view input, const std::vector<size_t>& cuts,
                              std::deque<std::string>& kept) {
  size_t next = 0;
  auto buffer = std::make_unique<std::string>(cuts.empty() ? input : input.substr(0, cuts[next++]));
  Tokenizer tokens(*buffer, Hook, cuts.empty());
  bool final = cuts.empty();
  std::vector<Seen> seen;
  const size_t bound = 2 * input.size() + cuts.size() + 4;
  for (size_t step = 0; step < bound; step++) {
    const size_t begin = tokens.offset();
    auto token = tokens.Next();
    if (!token.ok()) {
      seen.push_back(Seen{TokenKind::kEnd, {}, {}, {}, token.error().Text()});
      return seen;
    }
    if (token->kind == TokenKind::kNeedMore) {
      if (final || tokens.offset() != begin) std::abort();
      final = next == cuts.size();
      const size_t needed = tokens.Needed();
      if (needed < begin) std::abort();
      tokens.Release(needed);
      const size_t end = final ? input.size() : cuts[next++];
      buffer = std::make_unique<std::string>(input.substr(needed, end - needed));
      tokens.Extend(*buffer, final);
      continue;
    }
    if (token->kind == TokenKind::kEnd) {
      seen.push_back(Seen{TokenKind::kEnd, {}, {}, input.substr(begin), {}});
      return seen;
    }
    const std::string_view raw = input.substr(begin, tokens.offset() - begin);
    if (!raw.ends_with(token->raw)) std::abort();
    kept.emplace_back(token->name);
    kept.emplace_back(token->local);
    seen.push_back(Seen{token->kind, {}, {}, raw, {}});
    seen.back().name = kept[kept.size() - 2];
    seen.back().local = kept.back();
  }
  std::abort();
}

// Appends the token that Next gives (false after the last one).
bool Take(Tokenizer& tokens, std::string_view input, std::vector<Seen>& seen) {
  const size_t begin = tokens.offset();
  auto token = tokens.Next();
  if (!token.ok()) {
    seen.push_back(Seen{TokenKind::kEnd, {}, {}, {}, token.error().Text()});
    return false;
  }
  if (token->kind == TokenKind::kEnd) {
    seen.push_back(Seen{TokenKind::kEnd, {}, {}, input.substr(begin), {}});
    return false;
  }
  seen.push_back(Seen{token->kind, token->name, token->local, token->raw, {}});
  return true;
}

// The tokens of input read up to split, then those of a fragment from there
// when the two join; else the first goes on alone.
std::vector<Seen> RunSplit(std::string_view input, size_t split) {
  Tokenizer tokens(input, Hook);
  std::vector<Seen> seen;
  const size_t bound = 2 * input.size() + 4;
  size_t step = 0;
  while (tokens.offset() < split && step++ < bound) {
    if (!Take(tokens, input, seen)) return seen;
  }
  Tokenizer fragment = Tokenizer::Fragment(input, split);
  std::vector<Seen> rest;
  bool fine = true;
  for (size_t k = 0; k < bound; k++) {
    if (!Take(fragment, input, rest)) {
      fine = rest.back().error.empty();
      rest.pop_back();
      break;
    }
  }
  if (fine && tokens.Join(fragment)) seen.insert(seen.end(), rest.begin(), rest.end());
  while (step++ < 2 * bound) {
    if (!Take(tokens, input, seen)) return seen;
  }
  std::abort();
}

void Expect(std::string_view input, const std::vector<Seen>& whole, std::vector<size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  if (Run(input, cuts) != whole) std::abort();
  std::deque<std::string> kept;
  if (RunWindowed(input, cuts, kept) != whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of its own, so that reads past the end are caught.
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view input = copy;
  const std::vector<Seen> whole = Run(input, {});
  if (size <= 256) {
    for (size_t cut = 0; cut <= size; cut++) Expect(input, whole, {cut});
  } else {
    // Offsets from the input's bytes, so that the fuzzer can steer them.
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 2 < size && cuts.size() < 32; i += 3) {
      const size_t at = (static_cast<size_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2]) % size;
      Expect(input, whole, {at});
      cuts.push_back(at);
    }
    Expect(input, whole, cuts);
  }
  size_t splits = 0;
  for (size_t at = input.find('<'); at != std::string_view::npos && splits++ < 64;
       at = input.find('<', at + 1)) {
    if (RunSplit(input, at) != whole) std::abort();
  }
  for (size_t step : {1, 3, 64}) {
    if (step == 1 && size > 4096) continue;
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size; at += step) cuts.push_back(at);
    Expect(input, whole, cuts);
  }
  return 0;
}

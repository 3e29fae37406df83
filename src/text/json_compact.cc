#include <cstring>
#include <vector>

#include "base/format.h"
#include "text/json.h"
#include "text/json_scan.h"

namespace valmor::text::json {
namespace {

using internal::IsWhite;

// Open containers, one bit each (set: object), so a million levels of
// nesting cost a hundred kilobytes of heap and no stack.
class OpenContainers {
 public:
  bool empty() const { return depth_ == 0; }
  void Push(bool object) {
    if (depth_ % 64 == 0) words_.push_back(0);
    if (object) words_[depth_ / 64] |= uint64_t{1} << (depth_ % 64);
    depth_++;
  }
  // Closes the innermost container; returns whether the one around it is
  // an object.
  bool Pop() {
    depth_--;
    words_[depth_ / 64] &= ~(uint64_t{1} << (depth_ % 64));
    if (depth_ % 64 == 0) words_.pop_back();
    if (depth_ == 0) return false;
    return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1;
  }

 private:
  std::vector<uint64_t> words_;
  size_t depth_ = 0;
};

struct WalkResult {
  bool ok;
  size_t offset;  // of the first offending byte when !ok
  char* out_end;  // past the last byte written when kEmit
};

// Where Walk stands in the input and, with kEmit, in the output. Tokens are
// not copied one by one: the run of bytes since the last white space is
// copied whole when white space (or the end) comes.
template <bool kEmit>
struct Cursor {
  const char* p;
  const char* const end;
  const char* run;  // the start of the run not yet copied
  char* out;

  void SkipWhite() {
    if (p == end || !IsWhite(*p)) return;
    if constexpr (kEmit) {
      // Runs are mostly short: one fixed 16-byte copy beats a call to
      // memcpy. It never writes past the buffer, since the output lags the
      // input and 16 bytes of input remain.
      if (p - run <= 16 && end - run >= 16) {
        std::memcpy(out, run, 16);
      } else {
        std::memcpy(out, run, p - run);
      }
      out += p - run;
    }
    do ++p;
    while (p != end && IsWhite(*p));
    run = p;
  }

  // Steps over c if it comes next.
  bool Take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }

  // Copies the last run; p is at the end.
  void Flush() {
    if constexpr (kEmit) {
      std::memcpy(out, run, p - run);
      out += p - run;
    }
  }
};

// Scans a value that is not a container, starting at p.
inline bool ScanScalar(const char*& p, const char* end, internal::StringScan& scan) {
  switch (*p) {
    case '"':
      ++p;
      return internal::ScanString<true>(p, end, scan);
    case 't':
      return internal::ScanLiteral(p, end, "true");
    case 'f':
      return internal::ScanLiteral(p, end, "false");
    case 'n':
      return internal::ScanLiteral(p, end, "null");
    default:
      return (*p == '-' || internal::IsDigit(*p)) && internal::ScanNumber(p, end);
  }
}

// One pass over text that checks it and, with kEmit, copies it to out
// without the white space between tokens.
template <bool kEmit>
WalkResult Walk(std::string_view text, char* out) {
  Cursor<kEmit> at{text.data(), text.data() + text.size(), text.data(), out};
  const char*& p = at.p;
  const char* const end = at.end;
  OpenContainers open;
  bool in_object = false;  // the innermost open container is an object
  internal::StringScan scan;
  enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;
  auto fail = [&] { return WalkResult{false, static_cast<size_t>(p - text.data()), nullptr}; };

  for (;;) {
    at.SkipWhite();
    switch (next) {
      case Next::kValue:
        if (p == end) return fail();
        if (*p == '{' || *p == '[') {
          const bool object = *p == '{';
          ++p;
          at.SkipWhite();
          if (at.Take(object ? '}' : ']')) {
            next = Next::kAfterValue;
          } else {
            open.Push(object);
            in_object = object;
            next = object ? Next::kKey : Next::kValue;
          }
          continue;
        }
        if (!ScanScalar(p, end, scan)) return fail();
        next = Next::kAfterValue;
        continue;
      case Next::kKey:
        if (!at.Take('"') || !internal::ScanString<true>(p, end, scan)) return fail();
        at.SkipWhite();
        if (!at.Take(':')) return fail();
        next = Next::kValue;
        continue;
      case Next::kAfterValue:
        if (open.empty()) {
          if (p != end) return fail();
          at.Flush();
          return WalkResult{true, 0, at.out};
        }
        if (at.Take(',')) {
          next = in_object ? Next::kKey : Next::kValue;
        } else if (at.Take(in_object ? '}' : ']')) {
          in_object = open.Pop();
        } else {
          return fail();
        }
        continue;
    }
  }
}

}  // namespace

bool Valid(std::string_view text) { return Walk<false>(text, nullptr).ok; }

base::Error Compact(std::string_view text, std::string& out) {
  const size_t old_size = out.size();
  out.resize(old_size + text.size());
  WalkResult r = Walk<true>(text, out.data() + old_size);
  if (!r.ok) {
    out.resize(old_size);
    return base::Errorf("некорректный JSON: байт %d", r.offset);
  }
  out.resize(r.out_end - out.data());
  return base::Error();
}

}  // namespace valmor::text::json

#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace valmor::base::json {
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

// One pass over text that checks it and, with kEmit, copies it to out
// without the white space between tokens. Tokens are not copied one by one:
// whole runs between two stretches of white space are.
template <bool kEmit>
WalkResult Walk(std::string_view text, char* out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  OpenContainers open;
  bool in_object = false;  // the innermost open container is an object
  internal::StringScan scan;
  enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;

  auto skip_white = [&] {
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
  };
  auto fail = [&] { return WalkResult{false, static_cast<size_t>(p - text.data()), nullptr}; };

  for (;;) {
    skip_white();
    switch (next) {
      case Next::kValue:
        if (p == end) return fail();
        switch (*p) {
          case '{':
            ++p;
            skip_white();
            if (p != end && *p == '}') {
              ++p;
              next = Next::kAfterValue;
            } else {
              open.Push(true);
              in_object = true;
              next = Next::kKey;
            }
            continue;
          case '[':
            ++p;
            skip_white();
            if (p != end && *p == ']') {
              ++p;
              next = Next::kAfterValue;
            } else {
              open.Push(false);
              in_object = false;
            }
            continue;
          case '"':
            ++p;
            if (!internal::ScanString<true>(p, end, scan)) return fail();
            break;
          case 't':
            if (!internal::ScanLiteral(p, end, "true")) return fail();
            break;
          case 'f':
            if (!internal::ScanLiteral(p, end, "false")) return fail();
            break;
          case 'n':
            if (!internal::ScanLiteral(p, end, "null")) return fail();
            break;
          default:
            if (*p != '-' && !internal::IsDigit(*p)) return fail();
            if (!internal::ScanNumber(p, end)) return fail();
            break;
        }
        next = Next::kAfterValue;
        continue;
      case Next::kKey:
        if (p == end || *p != '"') return fail();
        ++p;
        if (!internal::ScanString<true>(p, end, scan)) return fail();
        skip_white();
        if (p == end || *p != ':') return fail();
        ++p;
        next = Next::kValue;
        continue;
      case Next::kAfterValue:
        if (open.empty()) {
          if (p != end) return fail();
          if constexpr (kEmit) {
            std::memcpy(out, run, p - run);
            out += p - run;
          }
          return WalkResult{true, 0, out};
        }
        if (p == end) return fail();
        if (*p == ',') {
          ++p;
          next = in_object ? Next::kKey : Next::kValue;
        } else if (*p == (in_object ? '}' : ']')) {
          ++p;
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

Error Compact(std::string_view text, std::string& out) {
  const size_t old_size = out.size();
  out.resize(old_size + text.size());
  WalkResult r = Walk<true>(text, out.data() + old_size);
  if (!r.ok) {
    out.resize(old_size);
    return Errorf("некорректный JSON: байт %d", r.offset);
  }
  out.resize(r.out_end - out.data());
  return Error();
}

}  // namespace valmor::base::json

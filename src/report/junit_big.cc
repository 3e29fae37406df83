#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "report/internal.h"
#include "sys/digest.h"
#include "sys/fs.h"
#include "sys/memory.h"
#include "sys/read_buffer.h"
#include "sys/task.h"

namespace valmor::report::internal {

namespace {

constexpr size_t kBlock = sys::kDigestBlock;

// A big file is read this much at a time into a window of twice that: the
// window stays in the cache, and is the only memory that its bytes pass
// through while it is scanned.
constexpr size_t kPart = size_t{1} << 20;
static_assert(kPart % kBlock == 0, "parts are whole blocks");

// From this size the scan is split between two threads, each reading its
// half through a window of its own.
constexpr size_t kSplitFrom = size_t{8} << 20;

// How far on either side of the middle a place to split at is looked for,
// and around it a CDATA section or comment that would hold it.
constexpr size_t kSplitLook = size_t{128} << 10;

// How far the second half's window may grow for one token (the first
// half's grows as far as memory allows). A fragment that started in the
// wrong place may meet a fault that more bytes could mend, and wait for
// them: it then gives up here rather than read the rest of the file.
constexpr size_t kHalfWindow = size_t{16} << 20;

// A file read through a window, part by part from a block's start on, each
// block's digest taken as it arrives.
class Window {
 public:
  Window(const sys::fs::File& file, base::Offset from, size_t max = SIZE_MAX)
      : file_(file), base_(from), read_at_(from), first_block_(from / kBlock), max_(max) {}

  // The bytes from base() on.
  std::string_view bytes() const { return {start(), len_}; }
  base::Offset base() const { return base_; }
  const std::string& path() const { return file_.path(); }
  bool eof() const { return eof_; }
  // Where the reading stands: the file's size once eof().
  base::Offset read_at() const { return read_at_; }
  // The digests of the blocks read so far, from block first_block() on.
  const std::vector<uint64_t>& digests() const { return digests_; }
  base::Offset first_block() const { return first_block_; }
  // The bytes read so far.
  base::Offset read() const { return read_at_ - first_block_ * kBlock; }

  // Reads the next part. When the window is short of room, scan (if any)
  // lets go of the bytes it no longer needs, and the rest moves to the
  // window's start; a tag longer than the window makes it grow (a long
  // text, comment or CDATA section does not: only its end is needed).
  base::Error Next(JUnitScan* scan) {
    if (cap_ - len_ < kPart) {
      size_t drop = 0;
      if (scan != nullptr && scan->Needed() > base_) {
        drop = base::MemIndex(std::min<base::Offset>(len_, scan->Needed() - base_));
        scan->Release(base_ + drop);
      }
      const char* const from = start() + drop;
      base_ += drop;
      len_ -= drop;
      if (len_ > 0) std::memmove(start(), from, len_);
    }
    if (cap_ - len_ < kPart) {
      const size_t cap = std::max(2 * kPart, cap_ * 2);
      if (cap > max_) return base::Errorf("%s: окно больше %d байт", file_.path(), max_);
      if (cap - cap_ > sys::AvailableMemory()) return outOfMemory(file_.path());
      sys::ReadBuffer bigger(cap + sys::kReadAlign);
      if (len_ > 0) std::memcpy(bigger.data() + skew(), start(), len_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    // All the room there is: a window that grew for a long token fills in
    // fewer reads, and the token is scanned again fewer times.
    const size_t want = (cap_ - len_) / kPart * kPart;
    char* const at = start() + len_;
    base::Result<size_t> got = file_.ReadAt(read_at_, at, want);
    if (!got.ok()) return got.error();
    for (size_t done = 0; done < *got; done += kBlock) {
      digests_.push_back(sys::Digest(std::string_view(at + done, std::min(kBlock, *got - done))));
    }
    len_ += *got;
    read_at_ += *got;
    eof_ = *got < want;
    return base::Error();
  }

 private:
  // The window's bytes stand as far into the buffer as the first of them
  // stands into a line of the file, so that every read lands in step with
  // the file (sys/read_buffer.h).
  size_t skew() const { return base::MemIndex(base_ % sys::kReadAlign); }
  char* start() const { return buf_.data() + skew(); }

  const sys::fs::File& file_;
  sys::ReadBuffer buf_;  // cap_ bytes of room, and kReadAlign for the skew
  size_t cap_ = 0, len_ = 0;
  base::Offset base_;
  base::Offset read_at_;
  bool eof_ = false;
  base::Offset first_block_;
  size_t max_;
  std::vector<uint64_t> digests_;
};

// Feeds scan what the window holds and reads on, until the file's end,
// until the scan stands at or past limit, or until stop is set (then with
// an error that nobody reports: the other half's comes first).
base::Error scanOn(Window& window, JUnitScan& scan, base::Offset limit = JUnitScan::kNoLimit,
                   const std::atomic<bool>* stop = nullptr) {
  scan.StopAt(limit);
  for (;;) {
    if (base::Error err = scan.Feed(window.bytes(), window.eof())) {
      return base::Errorf("%s: %w", window.path(), err);
    }
    if (window.eof() || scan.offset() >= limit) return base::Error();
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      return base::NewError("stopped");
    }
    if (base::Error err = window.Next(&scan)) return err;
  }
}

// Where in look CDATA sections, comments and processing instructions open
// and close, as far as the bytes alone tell.
class Spans {
 public:
  explicit Spans(std::string_view look) {
    for (size_t k = 0; k < std::size(kKinds); k++) {
      for (const bool close : {false, true}) {
        const std::string_view mark = close ? kKinds[k].second : kKinds[k].first;
        std::vector<size_t>& at = marks_[k][close];
        for (size_t p = look.find(mark); p != std::string_view::npos; p = look.find(mark, p + 1)) {
          at.push_back(p);
        }
      }
    }
  }

  // Whether at seems to lie outside all of them: none opens before it
  // without closing, none closes after it before another opens. Only the
  // first half can tell for sure, when it gets there; this keeps the split
  // off the places that the bytes around it give away.
  bool Outside(size_t at) const {
    for (const auto& kind : marks_) {
      const std::vector<size_t>& opens = kind[0];
      const std::vector<size_t>& closes = kind[1];
      const auto open_after = std::lower_bound(opens.begin(), opens.end(), at);
      const auto close_after = std::lower_bound(closes.begin(), closes.end(), at);
      const bool opened = open_after != opens.begin();
      const bool closed = close_after != closes.begin();
      if (opened && (!closed || close_after[-1] < open_after[-1])) return false;
      if (close_after != closes.end() &&
          (open_after == opens.end() || *close_after < *open_after)) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"<![CDATA[", "]]>"}, {"<!--", "-->"}, {"<?", "?>"}};
  std::vector<size_t> marks_[std::size(kKinds)][2];  // by kind: where it opens, where it closes
};

// Where the tag that starts at at in look begins a <testcase> or its end:
// the markup that a split may start at, the same in every JUnit file.
bool isCaseTag(std::string_view look, size_t at) {
  std::string_view rest = look.substr(at);
  const bool end = rest.starts_with("</");
  rest.remove_prefix(end ? 2 : 1);
  if (!rest.starts_with("testcase") || rest.size() == 8) return false;
  const char next = rest[8];
  return next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' ||
         (!end && next == '/');
}

// Whether at, in look, starts a line but for blanks.
bool startsLine(std::string_view look, size_t at) {
  while (at > 0 && (look[at - 1] == ' ' || look[at - 1] == '\t')) at--;
  return at > 0 && look[at - 1] == '\n';
}

constexpr base::Offset kNoSplit = UINT64_MAX;

// A place to split the file at near its middle, kNoSplit if none: the start of
// a <testcase> or of its end tag, at a line's start where lines hold them,
// that Spans leaves outside; the nearest to the middle. A "<" taken at random lies
// in a CDATA section as often as captured logs make up the file, and a
// second half started there never joins. looked counts the bytes read.
base::Offset findSplit(const sys::fs::File& file, base::Offset& looked) {
  const base::Offset mid = file.size() / 2;
  const base::Offset from = mid - std::min<base::Offset>(mid, kSplitLook);
  std::string buf(2 * kSplitLook, '\0');
  base::Result<size_t> got = file.ReadAt(from, buf.data(), buf.size());
  if (!got.ok()) return kNoSplit;
  looked += *got;
  const std::string_view look(buf.data(), *got);
  const size_t middle = base::MemIndex(mid - from);
  struct Candidate {
    bool at_line;
    size_t distance, at;
  };
  std::vector<Candidate> candidates;
  for (size_t at = look.find('<'); at != std::string_view::npos; at = look.find('<', at + 1)) {
    if (!isCaseTag(look, at)) continue;
    candidates.push_back({startsLine(look, at), at > middle ? at - middle : middle - at, at});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.at_line != b.at_line ? a.at_line : a.distance < b.distance;
  });
  const Spans spans(look);
  size_t best = std::string_view::npos;
  for (const Candidate& c : candidates) {
    if (spans.Outside(c.at)) {
      best = c.at;
      break;
    }
  }
  return best == std::string_view::npos ? kNoSplit : from + best;
}

// The second half of a split scan: a fragment from split on, read through a
// window of its own from the block where split lies.
// Once the first half has failed, or passed the split, what the second one
// finds is of no use: stop tells it to read no further.
struct Half {
  Window window;
  std::unique_ptr<JUnitScan> scan;
  base::Error err;
  std::atomic<bool> stop{false};

  Half(const sys::fs::File& file, base::Offset split)
      : window(file, split / kBlock * kBlock, kHalfWindow) {}

  void Run(base::Offset split) {
    if ((err = window.Next(nullptr))) return;
    scan = std::make_unique<JUnitScan>(
        JUnitScan::Fragment(window.bytes(), split, window.base(), window.eof()));
    err = scanOn(window, *scan, JUnitScan::kNoLimit, &stop);
  }
};

// Sets stop when it goes out of scope, however that happens.
class StopOnExit {
 public:
  explicit StopOnExit(std::atomic<bool>& stop) : stop_(stop) {}
  ~StopOnExit() { stop_ = true; }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  std::atomic<bool>& stop_;
};

// Both readers read the blocks between the split's block and where the
// first one stopped: a file that changed in between is not joined.
bool sameBlocks(const Window& first, const Window& second) {
  const std::vector<uint64_t>& a = first.digests();
  const std::vector<uint64_t>& b = second.digests();
  for (size_t k = base::MemIndex(second.first_block()); k < a.size(); k++) {
    const size_t j = base::MemIndex(k - second.first_block());
    if (j >= b.size() || a[k] != b[j]) return false;
  }
  return true;
}

// Reads the blocks that hold [from, to) of the file into buf (from the
// first one's start), each checked against its digest: the bytes are those
// that were scanned.
base::Result<std::string_view> readChecked(const sys::fs::File& file, const sys::FileRange& whole,
                                           base::Offset from, base::Offset to, std::string& buf) {
  const base::Offset first = from / kBlock, last = (to - 1) / kBlock;
  const base::Offset start = first * kBlock, stop = std::min(whole.size, (last + 1) * kBlock);
  buf.resize(base::MemIndex(stop - start));
  base::Result<bool> same =
      sys::ReadCheckedBlocks(file, whole, first, last - first + 1, buf.data());
  if (!same.ok()) return same.error();
  if (!*same) return base::Errorf("%s: файл изменился, пока его читали", file.path());
  return std::string_view(buf).substr(base::MemIndex(from - start), base::MemIndex(to - from));
}

}  // namespace

base::Error trimRange(const sys::fs::File& file, const sys::FileRange& whole, base::Offset& begin,
                      base::Offset& end) {
  std::string buf;
  while (begin < end) {
    const base::Offset to = std::min(end, (begin / kBlock + 2) * kBlock);
    base::Result<std::string_view> part = readChecked(file, whole, begin, to, buf);
    if (!part.ok()) return part.error();
    const std::string_view rest = base::TrimLeftSpace(*part);
    begin += part->size() - rest.size();
    if (rest.size() == part->size() || (!rest.empty() && (rest.size() >= 4 || to == end))) break;
  }
  while (begin < end) {
    const base::Offset last = (end - 1) / kBlock;
    const base::Offset from = std::max<base::Offset>(begin, last == 0 ? 0 : (last - 1) * kBlock);
    base::Result<std::string_view> part = readChecked(file, whole, from, end, buf);
    if (!part.ok()) return part.error();
    const std::string_view rest = base::TrimRightSpace(*part);
    end -= part->size() - rest.size();
    if (rest.size() == part->size() || (!rest.empty() && (rest.size() >= 4 || from == begin))) {
      break;
    }
  }
  return base::Error();
}

base::Result<Packed> packBigJUnit(sys::fs::File& file, BigScan* record) {
  BigScan unused;
  BigScan& done = record != nullptr ? *record : unused;
  done = BigScan{};
  const std::string& path = file.path();
  JUnitScan scan;
  Window window(file, 0);
  base::Error err = window.Next(&scan);
  std::vector<uint64_t> digests;
  base::Offset size = 0;
  // A second half pays only where a core would idle: while other workers
  // pack files on every core, it would just take turns with them.
  const bool idle_core = sys::Task::Busy() + 1 < std::thread::hardware_concurrency();
  const base::Offset split =
      !err && idle_core && file.size() >= kSplitFrom ? findSplit(file, done.read) : kNoSplit;
  bool joined = false;
  if (split != kNoSplit) {
    // Its own handle: the reads of one may wait for each other's (Windows).
    base::Result<sys::fs::File> twin = file.Twin();
    auto half = std::make_unique<Half>(twin.ok() ? *twin : file, split);
    bool split_ran = false;
    {
      // Where no thread can start, one scan goes through the whole file.
      sys::Task other([&] { half->Run(split); }, sys::Task::Fallback::kSkip);
      // A throw on this thread (memory ran out) does not wait for the
      // second half to read to the end.
      const StopOnExit stop(half->stop);
      if (other.threaded()) {
        err = scanOn(window, scan, split);
        // A first half that failed, or stands past the split (a token went
        // across it), will not join.
        if (err || scan.offset() != split) half->stop = true;
        other.Join();
        split_ran = true;
      }
    }
    if (split_ran) {
      done.split = split;
      done.read += half->window.read();
    }
    if (split_ran && !err && !half->err && scan.offset() == split &&
        sameBlocks(window, half->window) && scan.Join(*half->scan)) {
      joined = true;
      digests.assign(window.digests().begin(),
                     window.digests().begin() + static_cast<ptrdiff_t>(half->window.first_block()));
      digests.insert(digests.end(), half->window.digests().begin(), half->window.digests().end());
      size = half->window.read_at();
      scan.StopAt(JUnitScan::kNoLimit);
      if ((err = scan.Feed(std::string_view(), true))) err = base::Errorf("%s: %w", path, err);
    }
  }
  if (!joined) {
    if (!err) err = scanOn(window, scan);
    digests = window.digests();
    size = window.read_at();
  }
  done.joined = joined;
  done.read += window.read();
  if (err) return err;
  base::Result<JUnitCut> cut = scan.Cut();
  if (!cut.ok()) return base::Errorf("%s: %w", path, cut.error());

  // The whole file as scanned, then the payload's stretch of it, with the
  // digests of the blocks that it touches alone.
  sys::FileRange range{path, 0, size, size, std::move(digests)};
  base::Offset begin = cut->begin, end = cut->end;
  if (cut->trim) {
    if (base::Error trim_err = trimRange(file, range, begin, end)) return trim_err;
  }
  if (begin == end) return Packed{{}, cut->tests, std::nullopt};
  const auto first = static_cast<ptrdiff_t>(begin / kBlock);
  const auto last = static_cast<ptrdiff_t>((end - 1) / kBlock);
  range.digests = std::vector<uint64_t>(range.digests.begin() + first,
                                        range.digests.begin() + last + 1);
  range.begin = begin;
  range.end = end;
  return Packed{{}, cut->tests, std::move(range)};
}

}  // namespace valmor::report::internal

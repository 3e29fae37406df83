#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"
#include "report/internal.h"
#include "sys/fs.h"
#include "sys/task.h"
#include "text/xml.h"

namespace valmor::report::internal {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTrailer = "</testsuites>\n";

// Files from this size are read straight to their place in the body, on a
// second thread while this one tokenizes what has arrived: their bytes are
// copied once, and no buffer of ours ever holds them. They wait for their
// turn at the body for it.
constexpr size_t kInPlaceFrom = size_t{4} << 20;

// What is left of a big file to scan once it has all been read is split
// between this thread and another from this size on.
constexpr size_t kSplitFrom = size_t{8} << 20;

// Scans what is left of bytes (all of a file) on two threads, when there is
// enough of it: scan goes on to a "<" halfway through the rest, while a
// fragment scans from there to the end. Where the two can't be joined (the
// "<" was inside a comment, say, or the fragment failed), scan is left to
// go on over the rest itself, which finds any error in its true words.
base::Error splitScan(JUnitScan& scan, std::string_view bytes) {
  const size_t at = scan.offset();
  if (bytes.size() - at < kSplitFrom) return base::Error();
  const size_t split = bytes.find('<', at + (bytes.size() - at) / 2);
  if (split == std::string_view::npos) return base::Error();
  // On the heap, away from scan: the two are written at every token, and
  // must not share a cache line.
  auto rest = std::make_unique<JUnitScan>(JUnitScan::Fragment(bytes, split));
  base::Error rest_err;
  // Where no thread can start, the fragment is scanned here first.
  sys::Task other([&] { rest_err = rest->Feed(bytes, true); });
  base::Error err = scan.FeedUntil(bytes, split);
  other.Join();
  if (!err && !rest_err && scan.offset() == split) scan.Join(*rest);
  return err;
}

// A fragment gives up past this depth, up or down from its start: what it
// keeps by level (its open elements, the end tags it takes on trust, the
// edges it notes) would double what the first scan keeps of a deep
// document. The first scan then goes on alone, as one scan would.
constexpr int64_t kFragmentDepth = 4096;

base::Error tooDeep() {
  static const base::Error err = base::NewError("слишком глубокая вложенность, чтобы делить разбор");
  return err;
}

// A big file, read to the end of body and cut down to its payload there.
base::Result<Packed> packInPlace(sys::fs::File& file, sys::Spool& body) {
  const size_t start = body.size();
  base::Result<char*> room = body.Room(file.size());
  if (!room.ok()) return base::Errorf("read %s: %w", file.path(), room.error());
  JUnitScan scan;
  base::Error bad;
  base::Result<size_t> got =
      file.ReadStreamed(*room, file.size(), [&](std::string_view bytes) {
        return bad = scan.Feed(bytes, false);
      });
  if (bad) return base::Errorf("%s: %w", file.path(), bad);
  if (!got.ok()) return got.error();
  body.Grew(*got);

  // A file that grew since its size was told is read on to its end, and
  // scanned again from its start, for its bytes may have moved.
  char probe;
  base::Result<size_t> more = file.ReadInto(&probe, 1);
  if (!more.ok()) return more.error();
  if (*more > 0) {
    if (body.Write(std::string_view(&probe, 1))) return outOfMemory(file.path());
    for (size_t step = size_t{1} << 20;; step *= 2) {
      base::Result<char*> rest = body.Room(step);
      if (!rest.ok()) return base::Errorf("read %s: %w", file.path(), rest.error());
      base::Result<size_t> added = file.ReadInto(*rest, step);
      if (!added.ok()) return added.error();
      body.Grew(*added);
      if (*added < step) break;
    }
    scan = JUnitScan();
  }
  const std::string_view bytes = body.Tail(start);
  if (base::Error err = splitScan(scan, bytes)) return base::Errorf("%s: %w", file.path(), err);
  if (base::Error err = scan.Feed(bytes, true)) return base::Errorf("%s: %w", file.path(), err);
  base::Result<JUnitPayload> inner = scan.Payload();
  if (!inner.ok()) return base::Errorf("%s: %w", file.path(), inner.error());
  body.Keep(start, inner->payload);
  return Packed{{}, inner->tests, true};
}

}  // namespace

base::Result<Packed> packJUnit(const std::string& file, sys::fs::FileTypes types, Scratch& scratch,
                               const Turn& turn) {
  base::Result<sys::fs::File> opened = sys::fs::File::Open(file, types);
  if (!opened.ok()) return opened.error();
  if (opened->size() >= kInPlaceFrom) {
    sys::Spool* body = turn();
    if (body == nullptr) return base::NewError("packing stopped");
    return packInPlace(*opened, *body);
  }
  scratch.in.clear();
  if (base::Error err = opened->Append(scratch.in).error()) return err;
  base::Result<JUnitPayload> inner = junitInner(scratch.in);
  if (!inner.ok()) return base::Errorf("%s: %w", file, inner.error());
  return Packed{inner->payload, inner->tests};
}

base::Result<Body> collectJUnit(const std::vector<std::string>& paths) {
  base::Result<PathList> found = findReports(paths);
  if (!found.ok()) return found.error();
  return collectJUnit(std::move(*found));
}

base::Result<Body> collectJUnit(PathList files) {
  files.Keep(kXMLName | kNamed);
  if (files.empty()) return base::Errorf("%w: ищу *.xml", ErrNoFiles());

  Body body;
  body.Format = "junit";
  if (body.Bytes.Write(kHeader)) return outOfMemory(files[0]);
  base::Result<int64_t> tests = packFiles(files, packJUnit, body.Bytes);
  if (!tests.ok()) return tests.error();
  if (body.Bytes.Write(kTrailer)) {
    return outOfMemory(files[files.size() - 1]);
  }
  if (*tests == 0) {
    return base::Errorf("в %d файл(ах) JUnit нет ни одного <testcase> — отправлять нечего",
                        files.size());
  }
  body.Results = *tests;
  body.Files = std::move(files);
  return body;
}

base::Result<JUnitPayload> junitInner(std::string_view data) {
  JUnitScan scan;
  if (base::Error err = scan.Feed(data, true)) return err;
  return scan.Payload();
}

JUnitScan JUnitScan::Fragment(std::string_view data, size_t start) {
  JUnitScan scan;
  scan.tokens_.emplace(text::xml::Tokenizer::Fragment(data, start));
  scan.data_ = data;
  scan.fragment_ = true;
  scan.begin_ = scan.tokens_->offset();
  return scan;
}

base::Error JUnitScan::FeedUntil(std::string_view data, size_t limit) {
  limit_ = limit;
  base::Error err = Feed(data, true);
  limit_ = std::string_view::npos;
  return err;
}

base::Error JUnitScan::Feed(std::string_view data, bool final) {
  data_ = data;
  if (!tokens_) {
    tokens_.emplace(data, charsetUTF8, final);
  } else {
    tokens_->Extend(data, final);
  }
  // A fragment notes the edges of top-level elements by level, for Join to
  // pick those that are top-level once its start's depth is known.
  auto edge = [&](std::vector<Edge>& edges, std::string_view local, size_t after) {
    const auto level = static_cast<size_t>(-depth_);
    if (edges.size() <= level) edges.resize(level + 1);
    edges[level] = Edge{true, local, begin_, after};
  };
  for (;;) {
    if (tokens_->offset() >= limit_) return base::Error();
    base::Result<text::xml::Token> token = tokens_->Next();
    if (!token.ok()) return base::Errorf("битый XML: %w", token.error());
    if (token->kind == text::xml::TokenKind::kNeedMore) return base::Error();
    if (token->kind == text::xml::TokenKind::kEnd) return base::Error();
    const size_t after = tokens_->offset();
    if (token->kind == text::xml::TokenKind::kStartElement) {
      if (fragment_ && depth_ <= 0) {
        edge(starts_, token->local, after);
      } else if (depth_ == 0) {
        root_ = token->local;
        start_begin_ = begin_;
        start_end_ = after;
      }
      if (token->local == "testcase") tests_++;
      depth_++;
      if (fragment_ && depth_ > kFragmentDepth) return tooDeep();
    } else if (token->kind == text::xml::TokenKind::kEndElement) {
      if (fragment_ && depth_ <= 0) {
        edge(ends_, {}, after);
      } else if (depth_ == 1 && !fragment_) {
        end_begin_ = begin_;
        end_end_ = after;
      }
      depth_--;
      if (fragment_ && -depth_ > kFragmentDepth) return tooDeep();
    }
    begin_ = after;
  }
}

bool JUnitScan::Join(const JUnitScan& fragment) {
  const int64_t depth = depth_;
  if (fragment_ || !fragment.fragment_ || depth < 1 || !tokens_ || !fragment.tokens_ ||
      !tokens_->Join(*fragment.tokens_)) {
    return false;
  }
  // The root's start is at the fragment's level depth, its end one nearer.
  const auto level = static_cast<size_t>(depth);
  if (level < fragment.starts_.size() && fragment.starts_[level].seen) {
    const Edge& e = fragment.starts_[level];
    root_ = e.local;
    start_begin_ = e.begin;
    start_end_ = e.end;
  }
  if (level - 1 < fragment.ends_.size() && fragment.ends_[level - 1].seen) {
    end_begin_ = fragment.ends_[level - 1].begin;
    end_end_ = fragment.ends_[level - 1].end;
  }
  depth_ = depth + fragment.depth_;
  tests_ += fragment.tests_;
  begin_ = fragment.begin_;
  data_ = fragment.data_;
  return true;
}

base::Result<JUnitPayload> JUnitScan::Payload() const {
  std::string_view cut;
  if (root_.empty()) return base::NewError("пустой файл");
  if (root_ == "testsuite") {
    cut = data_.substr(start_begin_, end_end_ - start_begin_);
  } else if (root_ == "testsuites") {
    cut = data_.substr(start_end_, end_begin_ - start_end_);
  } else {
    return base::Errorf("корень <%s> — не JUnit (ожидаю <testsuites> или <testsuite>)", root_);
  }
  return JUnitPayload{base::TrimSpace(cut), tests_};
}

base::Error charsetUTF8(std::string_view label) {
  const std::string lower = base::ascii::ToLower(label);
  if (lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return base::Error();
  }
  return base::Errorf("кодировка %q не поддерживается, нужен UTF-8", label);
}

}  // namespace valmor::report::internal

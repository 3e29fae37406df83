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

// Files from this size are scanned through a window and sent as a range of
// the file: no buffer of ours ever holds them whole.
constexpr size_t kBigFrom = size_t{4} << 20;

// A file whose status tells no size (a pipe, a device, a file in /proc) is
// read this much at a time, each part scanned as it arrives.
constexpr size_t kStreamPart = size_t{256} << 10;

// A fragment gives up past this depth, up or down from its start: what it
// keeps by level (its open elements, the end tags it takes on trust, the
// edges it notes) would double what the first scan keeps of a deep
// document. The first scan then goes on alone, as one scan would.
constexpr int64_t kFragmentDepth = 4096;

base::Error tooDeep() {
  static const base::Error err = base::NewError("слишком глубокая вложенность, чтобы делить разбор");
  return err;
}

// A file that tells no size can't be read twice and may never end (a FIFO,
// /dev/zero): it is read whole, but scanned as it arrives, so that a fault
// stops the read at once instead of after all the memory there is.
base::Result<Packed> PackStream(sys::fs::File& file, std::string& in) {
  in.clear();
  JUnitScan scan;
  base::Offset window = 0;  // where the scan's window starts in the file
  for (bool final = false; !final;) {
    // The buffer may move as it grows: the scan first lets go of the bytes
    // it has looked at, so that it holds no view into the old place.
    if (in.capacity() - in.size() < kStreamPart) {
      window = scan.Needed();
      scan.Release(window);
    }
    base::Result<size_t> got = file.Append(in, kStreamPart);
    if (!got.ok()) return got.error();
    final = *got < kStreamPart;
    if (base::Error err = scan.Feed(std::string_view(in).substr(base::MemIndex(window)), final)) {
      return base::Errorf("%s: %w", file.path(), err);
    }
  }
  base::Result<JUnitCut> cut = scan.Cut();
  if (!cut.ok()) return base::Errorf("%s: %w", file.path(), cut.error());
  const std::string_view payload = std::string_view(in).substr(
      base::MemIndex(cut->begin), base::MemIndex(cut->end - cut->begin));
  return Packed{base::TrimSpace(payload), cut->tests, std::nullopt};
}

}  // namespace

base::Result<Packed> packJUnit(const std::string& file, sys::fs::FileTypes types, Scratch& scratch) {
  base::Result<sys::fs::File> opened = sys::fs::File::Open(file, types);
  if (!opened.ok()) return opened.error();
  if (opened->size() >= kBigFrom) return packBigJUnit(*opened);
  if (opened->size() == 0) return PackStream(*opened, scratch.in);
  scratch.in.clear();
  if (base::Error err = opened->Append(scratch.in).error()) return err;
  base::Result<JUnitPayload> inner = junitInner(scratch.in);
  if (!inner.ok()) return base::Errorf("%s: %w", file, inner.error());
  return Packed{inner->payload, inner->tests, std::nullopt};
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

JUnitScan JUnitScan::Fragment(std::string_view data, base::Offset start, base::Offset base,
                              bool final) {
  JUnitScan scan;
  scan.tokens_.emplace(text::xml::Tokenizer::Fragment(data, start, base, final));
  scan.data_ = data;
  scan.data_base_ = base;
  scan.fragment_ = true;
  scan.begin_ = scan.tokens_->offset();
  return scan;
}

void JUnitScan::Release(base::Offset base) {
  if (!tokens_) return;
  base = std::min(base, tokens_->Needed());
  tokens_->Release(base);
  data_base_ = std::max(data_base_, base);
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
  auto edge = [&](std::vector<Edge>& edges, std::string_view local, base::Offset after) {
    const auto level = static_cast<size_t>(-depth_);
    if (edges.size() <= level) edges.resize(level + 1);
    Edge& e = edges[level];
    e.seen = true;
    e.local.assign(local);
    e.begin = begin_;
    e.end = after;
  };
  for (;;) {
    if (tokens_->offset() >= limit_ && !empty_open_) return base::Error();
    base::Result<text::xml::Token> token = tokens_->Next();
    if (!token.ok()) return base::Errorf("битый XML: %w", token.error());
    if (token->kind == text::xml::TokenKind::kNeedMore) return base::Error();
    if (token->kind == text::xml::TokenKind::kEnd) return base::Error();
    const base::Offset after = tokens_->offset();
    empty_open_ = token->kind == text::xml::TokenKind::kStartElement && token->raw.ends_with("/>");
    if (token->kind == text::xml::TokenKind::kStartElement) {
      if (fragment_ && depth_ <= 0) {
        edge(starts_, token->local, after);
      } else if (depth_ == 0) {
        root_.assign(token->local);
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
  // The fragment's window is not this scan's: nothing of it is looked at
  // again, and the next Feed starts at its end.
  data_ = std::string_view();
  data_base_ = tokens_->offset();
  return true;
}

base::Result<JUnitCut> JUnitScan::Cut() const {
  if (root_.empty()) return base::NewError("пустой файл");
  if (root_ == "testsuite") return JUnitCut{start_begin_, end_end_, false, tests_};
  if (root_ == "testsuites") return JUnitCut{start_end_, end_begin_, true, tests_};
  return base::Errorf("корень <%s> — не JUnit (ожидаю <testsuites> или <testsuite>)", root_);
}

base::Result<JUnitPayload> JUnitScan::Payload() const {
  base::Result<JUnitCut> cut = Cut();
  if (!cut.ok()) return cut.error();
  // Only a scan whose window still holds the whole payload can show it.
  if (cut->begin < data_base_ || cut->end - data_base_ > data_.size()) {
    return base::NewError("payload outside the window");
  }
  const std::string_view payload =
      data_.substr(base::MemIndex(cut->begin - data_base_), base::MemIndex(cut->end - cut->begin));
  return JUnitPayload{base::TrimSpace(payload), cut->tests};
}

base::Error charsetUTF8(std::string_view label) {
  const std::string lower = base::ascii::ToLower(label);
  if (lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return base::Error();
  }
  return base::Errorf("кодировка %q не поддерживается, нужен UTF-8", label);
}

}  // namespace valmor::report::internal

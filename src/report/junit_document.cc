#include "report/junit_document.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "report/internal.h"

namespace valmor::report::internal {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTrailer = "</testsuites>\n";

// Files from this size are placed by their head.
constexpr size_t kPlaceBigFrom = size_t{1} << 20;
constexpr size_t kHeadSize = size_t{64} << 10;
// Documents from this size have their pages faulted in on a second thread:
// below it, starting the thread costs more than it saves.
constexpr size_t kPrefaultFrom = size_t{8} << 20;
constexpr size_t kPrefaultAhead = size_t{8} << 20;

// Where the payload of a JUnit file begins, judged from the file's head
// alone: std::string_view::npos when the head does not tell.
size_t guessPayloadOffset(std::string_view head) {
  base::xml::Tokenizer tokens(head, charsetUTF8);
  for (;;) {
    const size_t begin = tokens.offset();
    base::Result<base::xml::Token> token = tokens.Next();
    if (!token.ok() || token->kind == base::xml::TokenKind::kEnd) break;
    if (token->kind != base::xml::TokenKind::kStartElement) continue;
    if (token->local == "testsuite") return begin;
    if (token->local != "testsuites") break;
    const std::string_view content = base::TrimSpace(head.substr(tokens.offset()));
    if (content.empty()) break;
    return static_cast<size_t>(content.data() - head.data());
  }
  return std::string_view::npos;
}

}  // namespace

JUnitDocument::JUnitDocument(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {
  try {
    doc_.reserve(std::accumulate(sizes_.begin(), sizes_.end(), size_t{0}) + kHeader.size() +
                 sizes_.size() + kTrailer.size());
  } catch (const std::exception&) {
    // Too big to hold at once: the document grows file by file instead.
  }
  doc_ += kHeader;
  if (doc_.capacity() >= kPrefaultFrom) prefault_.emplace(doc_.data(), doc_.capacity());
}

base::Result<int64_t> JUnitDocument::Add(const std::string& file, base::fs::FileTypes types) {
  try {
    last_ = file;
    const size_t i = next_++;
    if (prefault_) {
      // Up to where the next file ends, should this payload be the whole
      // file, so that the next file's pages come in while this one is read
      // and tokenized; small files get a few megabytes' start. Memory is
      // never brought in much further ahead than the reads will fill.
      const size_t size = i < sizes_.size() ? sizes_[i] : 0;
      const size_t next = i + 1 < sizes_.size() ? sizes_[i + 1] : 0;
      prefault_->Allow(doc_.size() + std::max(size + 1 + next, kPrefaultAhead));
    }
    base::Result<base::fs::File> opened = base::fs::File::Open(file, types);
    if (!opened.ok()) return opened.error();
    return place(*opened);
  } catch (const std::bad_alloc&) {
    return outOfMemory(file);
  } catch (const std::length_error&) {
    return outOfMemory(file);
  }
}

base::Result<std::string> JUnitDocument::Finish() {
  prefault_.reset();
  try {
    doc_ += kTrailer;
  } catch (const std::exception&) {  // counted in the room, unless that was refused
    return outOfMemory(last_);
  }
  return std::move(doc_);
}

base::Result<int64_t> JUnitDocument::place(base::fs::File& file) {
  const size_t at = doc_.size();
  base::Result<size_t> below = placeBelow(file);
  if (!below.ok()) return below.error();
  const size_t start = at - *below;
  saved_.assign(doc_, start, *below);
  doc_.resize(start);
  fit(start + head_.size());
  doc_ += head_;
  if (base::Error err = readRest(file)) return err;

  base::Result<JUnitPayload> inner = junitInner(std::string_view(doc_).substr(start));
  if (!inner.ok()) return base::Errorf("%s: %w", file.path(), inner.error());
  const size_t from = static_cast<size_t>(inner->payload.data() - doc_.data());
  const size_t length = inner->payload.size();
  // After a guess too far, the payload stands above its place and may end
  // beyond the document's end.
  fit(at + length + 1);
  if (doc_.size() < at + length) doc_.resize(at + length);
  if (from != at) std::memmove(doc_.data() + at, doc_.data() + from, length);
  saved_.copy(doc_.data() + start, saved_.size());
  doc_.resize(at + length);
  doc_ += '\n';
  return inner->tests;
}

base::Result<size_t> JUnitDocument::placeBelow(base::fs::File& file) {
  head_.clear();
  if (file.size() < kPlaceBigFrom) return size_t{0};
  base::Result<size_t> got = file.Append(head_, kHeadSize);
  if (!got.ok()) return got.error();
  const size_t guess = guessPayloadOffset(head_);
  // The prolog can't lie over more than the document has.
  return guess <= doc_.size() ? guess : 0;
}

base::Error JUnitDocument::readRest(base::fs::File& file) {
  if (prefault_) {
    const size_t room = doc_.capacity() - doc_.size();
    base::Result<size_t> got = file.Append(doc_, room);
    if (!got.ok()) return got.error();
    if (*got < room) return base::Error();  // the file ended within the room
    prefault_.reset();
  }
  return file.Append(doc_).error();
}

void JUnitDocument::fit(size_t end) {
  if (end > doc_.capacity()) prefault_.reset();
}

}  // namespace valmor::report::internal

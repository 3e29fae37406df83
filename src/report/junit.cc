#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "base/format.h"
#include "base/fs.h"
#include "base/prefault.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "report/internal.h"

namespace valmor::report::internal {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTrailer = "</testsuites>\n";

// Files from this size are placed by their head (see collectJUnit).
constexpr size_t kPlaceBigFrom = size_t{1} << 20;
constexpr size_t kHeadSize = size_t{64} << 10;
// Documents from this size have their pages faulted in on a second thread:
// below it, starting the thread costs more than it saves.
constexpr size_t kPrefaultFrom = size_t{8} << 20;
constexpr size_t kPrefaultAhead = size_t{8} << 20;

}  // namespace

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

namespace {

// Reads file into doc and leaves its payload and a line feed at the end of
// doc; returns the file's test count. types is what file may be, size the
// file's size when doc was sized, saved a scratch buffer; before_move is
// called before doc's buffer moves, as in base::fs::AppendFile.
base::Result<int64_t> appendPayload(const std::string& file, base::fs::FileTypes types, size_t size,
                                    std::string& doc, std::string& saved,
                                    const std::function<void()>& before_move) {
  // Each file is read straight into the document, no second buffer, and its
  // payload then moved down to where the file began. A big file is read to
  // a place chosen by its head instead, so that the payload lands where it
  // belongs and needs no move: the bytes before the payload overwrite the
  // end of the document for a moment and are put back.
  const size_t at = doc.size();
  size_t ahead = 0;
  if (size >= kPlaceBigFrom) {
    base::Result<std::string> head = base::fs::ReadPrefix(file, kHeadSize);
    const size_t guess = head.ok() ? guessPayloadOffset(*head) : std::string_view::npos;
    if (guess <= at) ahead = guess;
  }
  const size_t start = at - ahead;
  saved.assign(doc, start, ahead);
  doc.resize(start);
  if (base::Error err = base::fs::AppendFile(file, doc, types, before_move)) return err;
  base::Result<JUnitPayload> inner = junitInner(std::string_view(doc).substr(start));
  if (!inner.ok()) return base::Errorf("%s: %w", file, inner.error());
  const size_t from = static_cast<size_t>(inner->payload.data() - doc.data());
  const size_t length = inner->payload.size();
  // Only a file that grew since it was sized can make doc outgrow its room
  // here, with the payload put further up than it stood, and a line feed.
  if (doc.capacity() < at + length + 1 && before_move) before_move();
  if (doc.size() < at + length) doc.resize(at + length);
  if (from != at) std::memmove(doc.data() + at, doc.data() + from, length);
  saved.copy(doc.data() + start, ahead);
  doc.resize(at + length);
  doc += '\n';
  return inner->tests;
}

}  // namespace

base::Result<Body> collectJUnit(const std::vector<std::string>& paths) {
  base::Result<std::vector<std::string>> files = findFiles(paths, isXML);
  if (!files.ok()) return files.error();
  if (files->empty()) return base::Errorf("%w: ищу *.xml", ErrNoFiles());

  Body body;
  body.Format = "junit";
  std::string& doc = body.Bytes;
  const std::vector<std::string> named = sortedCopy(paths);
  // Sized once: a payload is never longer than its file. While the files
  // keep these sizes, doc therefore never moves.
  const std::vector<size_t> sizes = fileSizes(*files);
  try {
    doc.reserve(std::accumulate(sizes.begin(), sizes.end(), size_t{0}) + kHeader.size() +
                files->size() + kTrailer.size());
  } catch (const std::exception&) {
    // Too big to hold at once: doc grows file by file instead, and the file
    // that does not fit is the one named in the error.
  }
  doc += kHeader;
  // Declared after doc, so that it lets go of doc's pages before they go.
  std::optional<base::Prefaulter> prefault;
  if (doc.capacity() >= kPrefaultFrom) prefault.emplace(doc.data(), doc.capacity());
  const std::function<void()> let_go = [&] { prefault.reset(); };
  std::string saved;
  for (size_t i = 0; i < files->size(); i++) {
    const size_t at = doc.size();
    if (prefault) {
      // Up to where the next file ends, should this payload be the whole
      // file, so that the next file's pages come in while this one is read
      // and tokenized; small files get a few megabytes' start. Memory is
      // never brought in much further ahead than the reads will fill.
      const size_t next = i + 1 < sizes.size() ? sizes[i + 1] : 0;
      prefault->Allow(at + std::max(sizes[i] + 1 + next, kPrefaultAhead));
    }
    const std::string& file = (*files)[i];
    base::Result<int64_t> tests = 0;
    try {
      tests = appendPayload(file, readableTypes(file, named), sizes[i], doc, saved, let_go);
    } catch (const std::bad_alloc&) {
      return outOfMemory(file);
    } catch (const std::length_error&) {
      return outOfMemory(file);
    }
    if (!tests.ok()) return tests.error();
    body.Results += *tests;
  }
  prefault.reset();
  try {
    doc += kTrailer;
  } catch (const std::exception&) {  // counted in the room, unless that was refused
    return outOfMemory(files->back());
  }
  if (body.Results == 0) {
    return base::Errorf("в %d файл(ах) JUnit нет ни одного <testcase> — отправлять нечего",
                        files->size());
  }
  body.Files = std::move(*files);
  return body;
}

base::Result<JUnitPayload> junitInner(std::string_view data) {
  base::xml::Tokenizer tokens(data, charsetUTF8);
  int64_t depth = 0;
  int64_t tests = 0;
  std::string_view root;
  size_t start_begin = 0, start_end = 0, end_begin = 0, end_end = 0;
  size_t begin = 0;
  for (;;) {
    base::Result<base::xml::Token> token = tokens.Next();
    if (!token.ok()) return base::Errorf("битый XML: %w", token.error());
    if (token->kind == base::xml::TokenKind::kEnd) break;
    const size_t after = tokens.offset();
    if (token->kind == base::xml::TokenKind::kStartElement) {
      if (depth == 0) {
        root = token->local;
        start_begin = begin;
        start_end = after;
      }
      if (token->local == "testcase") tests++;
      depth++;
    } else if (token->kind == base::xml::TokenKind::kEndElement) {
      if (depth == 1) {
        end_begin = begin;
        end_end = after;
      }
      depth--;
    }
    begin = after;
  }
  std::string_view cut;
  if (root.empty()) return base::NewError("пустой файл");
  if (root == "testsuite") {
    cut = data.substr(start_begin, end_end - start_begin);
  } else if (root == "testsuites") {
    cut = data.substr(start_end, end_begin - start_end);
  } else {
    return base::Errorf("корень <%s> — не JUnit (ожидаю <testsuites> или <testsuite>)", root);
  }
  return JUnitPayload{base::TrimSpace(cut), tests};
}

base::Error charsetUTF8(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return base::Error();
  }
  return base::Errorf("кодировка %q не поддерживается, нужен UTF-8", label);
}

}  // namespace valmor::report::internal

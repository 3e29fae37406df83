#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "report/internal.h"

namespace valmor::report::internal {

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
constexpr std::string_view kTrailer = "</testsuites>\n";

// Files from this size are copied by the kernel rather than read into a
// buffer of ours: a buffer that has never held so much would be faulted in
// page by page.
constexpr size_t kCopyFrom = size_t{4} << 20;

base::Result<Packed> packJUnit(const std::string& file, base::fs::FileTypes types,
                               Scratch& scratch) {
  base::Result<base::fs::File> opened = base::fs::File::Open(file, types);
  if (!opened.ok()) return opened.error();
  std::string_view data;
  std::optional<base::Result<std::string_view>> copied;
  if (opened->size() >= kCopyFrom) copied = scratch.copy.Load(*opened);
  if (copied) {
    if (!copied->ok()) return copied->error();
    data = **copied;
  } else {
    scratch.in.clear();
    if (base::Error err = opened->Append(scratch.in).error()) return err;
    data = scratch.in;
  }
  base::Result<JUnitPayload> inner = junitInner(data);
  if (!inner.ok()) return base::Errorf("%s: %w", file, inner.error());
  return Packed{inner->payload, inner->tests};
}

}  // namespace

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
  body.Bytes = base::Spool::Create();
  if (body.Bytes.Write(kHeader)) return outOfMemory(files[0]);
  base::Result<int64_t> tests = packFiles(files, packJUnit, body.Bytes);
  if (!tests.ok()) return tests.error();
  if (body.Bytes.Write(kTrailer) || body.Bytes.Flush()) {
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
  const std::string lower = base::ascii::ToLower(label);
  if (lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return base::Error();
  }
  return base::Errorf("кодировка %q не поддерживается, нужен UTF-8", label);
}

}  // namespace valmor::report::internal

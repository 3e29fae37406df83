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
  if (opened->size() >= kCopyFrom) {
    // Tokenized as the copy arrives, the copy made on another core.
    std::optional<JUnitScan> scan;
    base::Error bad;
    std::optional<base::Error> streamed = scratch.copy.Stream(
        *opened, [&](std::string_view bytes, bool final, bool restart) -> base::Error {
          if (!scan || restart) scan.emplace();
          bad = scan->Feed(bytes, final);
          return bad;
        });
    if (streamed) {
      if (bad) return base::Errorf("%s: %w", file, bad);
      if (*streamed) return *streamed;
      base::Result<JUnitPayload> inner = scan->Payload();
      if (!inner.ok()) return base::Errorf("%s: %w", file, inner.error());
      return Packed{inner->payload, inner->tests};
    }
  }
  scratch.in.clear();
  if (base::Error err = opened->Append(scratch.in).error()) return err;
  base::Result<JUnitPayload> inner = junitInner(scratch.in);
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
  JUnitScan scan;
  if (base::Error err = scan.Feed(data, true)) return err;
  return scan.Payload();
}

base::Error JUnitScan::Feed(std::string_view data, bool final) {
  data_ = data;
  if (!tokens_) {
    tokens_.emplace(data, charsetUTF8, final);
  } else {
    tokens_->Extend(data, final);
  }
  for (;;) {
    base::Result<base::xml::Token> token = tokens_->Next();
    if (!token.ok()) return base::Errorf("битый XML: %w", token.error());
    if (token->kind == base::xml::TokenKind::kNeedMore) return base::Error();
    if (token->kind == base::xml::TokenKind::kEnd) return base::Error();
    const size_t after = tokens_->offset();
    if (token->kind == base::xml::TokenKind::kStartElement) {
      if (depth_ == 0) {
        root_ = token->local;
        start_begin_ = begin_;
        start_end_ = after;
      }
      if (token->local == "testcase") tests_++;
      depth_++;
    } else if (token->kind == base::xml::TokenKind::kEndElement) {
      if (depth_ == 1) {
        end_begin_ = begin_;
        end_end_ = after;
      }
      depth_--;
    }
    begin_ = after;
  }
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

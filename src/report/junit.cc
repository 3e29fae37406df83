#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "report/internal.h"
#include "report/junit_document.h"

namespace valmor::report::internal {

base::Result<Body> collectJUnit(const std::vector<std::string>& paths) {
  base::Result<std::vector<std::string>> files = findFiles(paths, isXML);
  if (!files.ok()) return files.error();
  if (files->empty()) return base::Errorf("%w: ищу *.xml", ErrNoFiles());

  Body body;
  body.Format = "junit";
  const std::vector<std::string> named = sortedCopy(paths);
  JUnitDocument doc(fileSizes(*files));
  for (const std::string& file : *files) {
    base::Result<int64_t> tests = doc.Add(file, readableTypes(file, named));
    if (!tests.ok()) return tests.error();
    body.Results += *tests;
  }
  base::Result<std::string> bytes = doc.Finish();
  if (!bytes.ok()) return bytes.error();
  if (body.Results == 0) {
    return base::Errorf("в %d файл(ах) JUnit нет ни одного <testcase> — отправлять нечего",
                        files->size());
  }
  body.Bytes = std::move(*bytes);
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
  const std::string lower = base::ascii::ToLower(label);
  if (lower == "utf-8" || lower == "utf8" || lower == "ascii" || lower == "us-ascii") {
    return base::Error();
  }
  return base::Errorf("кодировка %q не поддерживается, нужен UTF-8", label);
}

}  // namespace valmor::report::internal

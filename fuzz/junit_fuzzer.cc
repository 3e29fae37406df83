// junitInner on any bytes must not crash, and a payload it returns must be a
// stretch of the input. The token stream under it must cover the input
// without gaps, each token's bytes being the input between two offsets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "report/internal.h"
#include "text/xml.h"

namespace {

void CheckTokens(std::string_view input) {
  using valmor::text::xml::TokenKind;
  valmor::text::xml::Tokenizer tokens(input);
  long depth = 0;
  for (size_t step = 0; step <= 2 * input.size() + 2; step++) {
    const size_t begin = tokens.offset();
    auto token = tokens.Next();
    if (!token.ok()) return;
    if (tokens.offset() < begin || tokens.offset() > input.size()) std::abort();
    if (token->kind == TokenKind::kEnd) {
      if (depth != 0 || begin != input.size()) std::abort();
      return;
    }
    if (token->raw.data() != input.data() + begin || token->raw.size() != tokens.offset() - begin) {
      std::abort();
    }
    if (token->kind == TokenKind::kStartElement) depth++;
    if (token->kind == TokenKind::kEndElement && --depth < 0) std::abort();
  }
  std::abort();  // every token but an empty element's end takes input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTokens(input);
  auto got = valmor::report::internal::junitInner(input);
  if (!got.ok()) return 0;
  const std::string_view payload = got->payload;
  if (payload.data() < input.data() || payload.data() + payload.size() > input.data() + size) {
    std::abort();
  }
  if (got->tests < 0) std::abort();
  return 0;
}

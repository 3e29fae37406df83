// Valid, Compact and Parse must agree with each other on any input, and
// never crash whatever the nesting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "text/json.h"

namespace {

using namespace valmor::base;
namespace json = valmor::text::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsJsonWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool AllUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return false;
    i += r.size;
  }
  return true;
}

// Visits every value of the tree without recursion and checks what each
// one says of itself against the other entry points.
void Walk(const json::Document& doc, bool utf8) {
  std::vector<json::Value> todo = {doc.root()};
  while (!todo.empty()) {
    json::Value v = todo.back();
    todo.pop_back();
    std::string_view raw = v.raw();
    Check(raw.data() >= doc.text().data() &&
          raw.data() + raw.size() <= doc.text().data() + doc.text().size());
    if (utf8) Check(json::Valid(raw));
    Result<int64_t> n = v.Int64();
    Check(!n.ok() || v.IsNumber());
    size_t count = 0;
    switch (v.type()) {
      case json::Type::kArray:
        for (json::Value e : v.Elements()) {
          todo.push_back(e);
          count++;
        }
        Check(count == v.size());
        break;
      case json::Type::kObject:
        for (json::Member m : v.Members()) {
          todo.push_back(m.value);
          // The last member under an exact key is what Find returns.
          std::optional<json::Value> found = v.Find(m.key);
          Check(found.has_value());
          count++;
        }
        Check(count == v.size());
        break;
      case json::Type::kString:
        Check(AllUtf8(v.Str()));
        break;
      case json::Type::kNull:
        Check(raw == "null");
        break;
      case json::Type::kBool:
        Check(raw == (v.Bool() ? "true" : "false"));
        break;
      case json::Type::kNumber:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(text);

  std::string out = "#";
  Error err = json::Compact(text, out);
  Check(valid == !err);
  if (!valid) {
    Check(out == "#");
  } else {
    std::string_view compact = std::string_view(out).substr(1);
    Check(compact.size() <= text.size());
    Check(json::Valid(compact));
    std::string again;
    Check(!json::Compact(compact, again));
    Check(again == compact);
  }

  const bool utf8 = AllUtf8(text);
  Result<json::Document> doc = json::Parse(text);
  if (utf8) Check(doc.ok() == valid);
  if (valid) Check(doc.ok());
  if (doc.ok()) {
    // The root spans the whole text but the white space around it.
    std::string_view trimmed = text;
    while (!trimmed.empty() && IsJsonWhite(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && IsJsonWhite(trimmed.back())) trimmed.remove_suffix(1);
    Check(doc->root().raw() == trimmed);
    Walk(*doc, utf8);
  }
  return 0;
}

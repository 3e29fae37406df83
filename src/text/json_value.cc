#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "text/json.h"
#include "text/json_scan.h"

namespace valmor::text::json {
namespace internal {

// Values are stored flat, in the order of their first byte: a container's
// children follow it, and `next` skips a whole subtree. An object's children
// alternate key (a string node) and value.
struct Node {
  Type type;
  bool flag;                     // kBool: the value; kString: the text lives in Tree::strings
  uint32_t count;                // elements of an array, members of an object
  uint32_t next;                 // index of the node after this value's subtree
  uint32_t begin, end;           // raw bytes in Tree::text
  uint32_t str_begin, str_size;  // decoded string in Tree::text or Tree::strings
};

struct Tree {
  std::string text;
  std::vector<Node> nodes;
  std::string strings;  // strings that needed decoding
};

}  // namespace internal

namespace {

using internal::Node;
using internal::Tree;

void AppendRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The four hex digits after "\u" at body[i]; the scanner has checked them.
char32_t Hex4(std::string_view body, size_t i) {
  char32_t r = 0;
  for (size_t k = i + 2; k < i + 6; k++) r = r << 4 | internal::HexValue(body[k]);
  return r;
}

// Decodes a checked string body (without quotes). A surrogate pair becomes
// one rune; a lone surrogate and every byte that is not UTF-8 become U+FFFD.
void DecodeString(std::string_view body, std::string& out) {
  for (size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      char e = body[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += e;
            break;
        }
        i += 2;
        continue;
      }
      char32_t r = Hex4(body, i);
      i += 6;
      if (r >= 0xD800 && r <= 0xDFFF) {
        char32_t low = 0;
        bool paired = r < 0xDC00 && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
                      (low = Hex4(body, i)) >= 0xDC00 && low <= 0xDFFF;
        if (paired) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = base::kRuneError;
        }
      }
      AppendRune(r, out);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(body.substr(i));
    if (r.size == 1) {
      AppendRune(base::kRuneError, out);
    } else {
      out.append(body, i, r.size);
    }
    i += r.size;
  }
}

char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x17F) return 's';   // LATIN SMALL LETTER LONG S
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    base::DecodedRune ra = base::DecodeRune(a.substr(i));
    base::DecodedRune rb = base::DecodeRune(b.substr(j));
    if (ra.rune == base::kRuneError || rb.rune == base::kRuneError) {
      // An invalid byte equals only itself, never a decoded U+FFFD.
      if (a.substr(i, ra.size) != b.substr(j, rb.size)) return false;
    } else if (FoldRune(ra.rune) != FoldRune(rb.rune)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

class Parser {
 public:
  explicit Parser(Tree& tree) : tree_(tree) {}

  // The offset of the first offending byte, or -1 when the text is one value.
  int64_t Run();

 private:
  void SkipWhite() {
    while (p_ != end_ && internal::IsWhite(*p_)) ++p_;
  }
  uint32_t Offset(const char* at) const { return static_cast<uint32_t>(at - begin_); }
  uint32_t AddNode(Type type, const char* start) {
    tree_.nodes.push_back(Node{type, false, 0, 0, Offset(start), 0, 0, 0});
    return static_cast<uint32_t>(tree_.nodes.size() - 1);
  }
  // Closes a leaf or a container that ends at p_, and counts it in its parent.
  void Finish(uint32_t index) {
    Node& n = tree_.nodes[index];
    n.end = Offset(p_);
    n.next = static_cast<uint32_t>(tree_.nodes.size());
    if (!open_.empty()) tree_.nodes[open_.back()].count++;
  }
  bool String();
  bool Leaf();

  Tree& tree_;
  const char* const begin_ = tree_.text.data();
  const char* const end_ = begin_ + tree_.text.size();
  const char* p_ = begin_;
  std::vector<uint32_t> open_;  // containers not yet closed
};

// A string at p_ (at its opening quote) as a node without parent count.
bool Parser::String() {
  uint32_t index = AddNode(Type::kString, p_);
  const char* body = ++p_;
  internal::StringScan scan;
  if (!internal::ScanString<false>(p_, end_, scan)) return false;
  Node& n = tree_.nodes[index];
  n.end = Offset(p_);
  n.next = index + 1;
  std::string_view text(body, p_ - 1 - body);
  if (scan.escaped || scan.invalid_utf8) {
    n.flag = true;
    n.str_begin = static_cast<uint32_t>(tree_.strings.size());
    DecodeString(text, tree_.strings);
    n.str_size = static_cast<uint32_t>(tree_.strings.size() - n.str_begin);
  } else {
    n.str_begin = Offset(body);
    n.str_size = static_cast<uint32_t>(text.size());
  }
  return true;
}

// A string, number or literal at p_.
bool Parser::Leaf() {
  if (*p_ == '"') {
    if (!String()) return false;
    if (!open_.empty()) tree_.nodes[open_.back()].count++;
    return true;
  }
  const char* start = p_;
  Type type = Type::kNull;
  bool truth = false;
  switch (*p_) {
    case 't':
      if (!internal::ScanLiteral(p_, end_, "true")) return false;
      type = Type::kBool;
      truth = true;
      break;
    case 'f':
      if (!internal::ScanLiteral(p_, end_, "false")) return false;
      type = Type::kBool;
      break;
    case 'n':
      if (!internal::ScanLiteral(p_, end_, "null")) return false;
      break;
    default:
      if (*p_ != '-' && !internal::IsDigit(*p_)) return false;
      if (!internal::ScanNumber(p_, end_)) return false;
      type = Type::kNumber;
      break;
  }
  uint32_t index = AddNode(type, start);
  tree_.nodes[index].flag = truth;
  Finish(index);
  return true;
}

int64_t Parser::Run() {
  enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;
  auto failed = [&] { return static_cast<int64_t>(p_ - begin_); };
  for (;;) {
    SkipWhite();
    switch (next) {
      case Next::kValue:
        if (p_ == end_) return failed();
        if (*p_ == '{' || *p_ == '[') {
          bool object = *p_ == '{';
          uint32_t index = AddNode(object ? Type::kObject : Type::kArray, p_);
          ++p_;
          SkipWhite();
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            Finish(index);
            next = Next::kAfterValue;
          } else {
            open_.push_back(index);
            next = object ? Next::kKey : Next::kValue;
          }
          continue;
        }
        if (!Leaf()) return failed();
        next = Next::kAfterValue;
        continue;
      case Next::kKey:
        if (p_ == end_ || *p_ != '"' || !String()) return failed();
        SkipWhite();
        if (p_ == end_ || *p_ != ':') return failed();
        ++p_;
        next = Next::kValue;
        continue;
      case Next::kAfterValue:
        if (open_.empty()) return p_ == end_ ? -1 : failed();
        if (p_ == end_) return failed();
        {
          bool object = tree_.nodes[open_.back()].type == Type::kObject;
          if (*p_ == ',') {
            ++p_;
            next = object ? Next::kKey : Next::kValue;
          } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            uint32_t index = open_.back();
            open_.pop_back();
            Finish(index);
          } else {
            return failed();
          }
        }
        continue;
    }
  }
}

}  // namespace

Type Value::type() const { return tree_->nodes[index_].type; }

std::string_view Value::raw() const {
  const Node& n = tree_->nodes[index_];
  return std::string_view(tree_->text).substr(n.begin, n.end - n.begin);
}

bool Value::Bool() const { return type() == Type::kBool && tree_->nodes[index_].flag; }

std::string_view Value::Str() const {
  const Node& n = tree_->nodes[index_];
  if (n.type != Type::kString) return {};
  std::string_view from = n.flag ? tree_->strings : tree_->text;
  return from.substr(n.str_begin, n.str_size);
}

base::Result<int64_t> Value::Int64() const {
  if (type() != Type::kNumber) return base::Errorf("JSON-значение %s не число", raw());
  std::string_view digits = raw();
  bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (!internal::IsDigit(c)) return base::Errorf("число %s не целое", raw());
    unsigned d = c - '0';
    if (magnitude > (limit - d) / 10) return base::Errorf("число %s вне диапазона int64", raw());
    magnitude = magnitude * 10 + d;
  }
  // Negating the magnitude in unsigned arithmetic keeps INT64_MIN exact.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

size_t Value::size() const {
  Type t = type();
  return t == Type::kArray || t == Type::kObject ? tree_->nodes[index_].count : 0;
}

Value::Range<Value::ElementIterator> Value::Elements() const {
  if (type() != Type::kArray) return {{tree_, index_}, {tree_, index_}};
  return {{tree_, index_ + 1}, {tree_, tree_->nodes[index_].next}};
}

Value::Range<Value::MemberIterator> Value::Members() const {
  if (type() != Type::kObject) return {{tree_, index_}, {tree_, index_}};
  return {{tree_, index_ + 1}, {tree_, tree_->nodes[index_].next}};
}

bool KeyMatches(std::string_view key, std::string_view name) {
  return key == name || EqualFold(key, name);
}

std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> exact, folded;
  for (Member m : Members()) {
    if (m.key == key) {
      exact = m.value;
    } else if (EqualFold(m.key, key)) {
      folded = m.value;
    }
  }
  return exact ? exact : folded;
}

Value::ElementIterator& Value::ElementIterator::operator++() {
  index_ = tree_->nodes[index_].next;
  return *this;
}

Member Value::MemberIterator::operator*() const {
  return Member{Value(tree_, index_).Str(), Value(tree_, index_ + 1)};
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  index_ = tree_->nodes[index_ + 1].next;
  return *this;
}

Document::Document(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::string_view Document::text() const { return tree_->text; }

base::Result<Document> Parse(std::string_view text) {
  // Offsets are 32-bit; answers are capped far below that.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("JSON слишком велик: %d байт", text.size());
  }
  auto tree = std::make_unique<Tree>();
  tree->text.assign(text);
  int64_t bad = Parser(*tree).Run();
  if (bad >= 0) return base::Errorf("некорректный JSON: байт %d", bad);
  return Document(std::move(tree));
}

}  // namespace valmor::text::json

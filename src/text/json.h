#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace valmor::text::json {

// Whether text is exactly one JSON text (RFC 8259): one value with optional
// white space (space, tab, LF, CR) around it and nothing else. Strings must
// be valid UTF-8 without raw control characters. Nesting depth is limited
// only by memory: the check never recurses.
bool Valid(std::string_view text);

// Appends text to out with every white space byte outside strings removed;
// nothing else changes, byte for byte. Validates in the same pass: on invalid
// input it appends nothing and returns an error naming the byte offset.
// text must not lie inside out, which may move.
base::Error Compact(std::string_view text, std::string& out);

// text as one JSON string, quotes included: '"', '\\' and control
// characters escaped, each byte that is not UTF-8 written as U+FFFD, so
// that the result is always valid JSON.
std::string Quote(std::string_view text);

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

namespace internal {
struct Tree;
}  // namespace internal

struct Member;

// A read-only view of one value of a Document; valid while the Document
// lives. Cheap to copy.
class Value {
 public:
  class ElementIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };

  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // The exact bytes of the value in the parsed text.
  std::string_view raw() const;
  // true only for the literal true.
  bool Bool() const;
  // A string's decoded UTF-8 text (escapes resolved, invalid bytes and lone
  // surrogates replaced by U+FFFD); empty for other types.
  std::string_view Str() const;
  // A number written as a signed 64-bit integer: fails for another type, a
  // fraction, an exponent, or a value out of range.
  base::Result<int64_t> Int64() const;

  // Elements of an array or members of an object; 0 for other types.
  size_t size() const;
  // An array's elements in order; empty for other types.
  Range<ElementIterator> Elements() const;
  // An object's members in order, repeated keys included; empty for other
  // types.
  Range<MemberIterator> Members() const;
  // The member named key in an object: the last one whose key equals key
  // exactly, else the last one equal to it without regard to letter case.
  // ASCII letters fold, and so do U+212A (Kelvin sign) ~ k and U+017F (long
  // s) ~ s. Nothing for other types or when no key matches.
  std::optional<Value> Find(std::string_view key) const;

 private:
  friend class Document;
  Value(const internal::Tree* tree, uint32_t index) : tree_(tree), index_(index) {}

  const internal::Tree* tree_;
  uint32_t index_;
};

struct Member {
  std::string_view key;  // decoded
  Value value;
};

class Value::ElementIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;

  Value operator*() const { return Value(tree_, index_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) {
    ElementIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) {
    return a.index_ == b.index_;
  }

 private:
  friend class Value;
  ElementIterator(const internal::Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
  const internal::Tree* tree_ = nullptr;
  uint32_t index_ = 0;
};

class Value::MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;

  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) {
    return a.index_ == b.index_;
  }

 private:
  friend class Value;
  MemberIterator(const internal::Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
  const internal::Tree* tree_ = nullptr;
  uint32_t index_ = 0;  // the key's node
};

// Whether an object's key names the field name: equal, or equal without
// regard to letter case as Find compares.
bool KeyMatches(std::string_view key, std::string_view name);

// A parsed JSON text. Owns a copy of the text, so raw spans outlive the
// caller's buffer. Moving a Document keeps its Values valid.
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const { return Value(tree_.get(), 0); }
  std::string_view text() const;

 private:
  friend base::Result<Document> Parse(std::string_view text);
  explicit Document(std::unique_ptr<internal::Tree> tree);
  std::unique_ptr<internal::Tree> tree_;
};

// Parses exactly one JSON value with optional white space around it. Unlike
// Valid, invalid UTF-8 inside strings is accepted (and replaced when
// decoded). Never recurses, whatever the nesting depth.
base::Result<Document> Parse(std::string_view text);

}  // namespace valmor::text::json

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/offset.h"
#include "base/result.h"

namespace valmor::text::xml {

namespace internal {
struct TokenizerPeer;  // what its tests look at inside
}  // namespace internal

enum class TokenKind : uint8_t {
  kStartElement,  // "<a ...>", or "<a .../>", which is followed by its end
  kEndElement,    // "</a>", or the empty end of "<a/>"
  kCharData,      // text with its references, or a CDATA section, as written
  kComment,
  kProcInst,   // the XML declaration included
  kDirective,  // "<!DOCTYPE ...>"
  kEnd,        // the input is used up, and every element was closed
  kNeedMore,   // streaming: the next token may end past the input given so far
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view name;   // elements: the name as written, prefix included
  std::string_view local;  // elements: the name after its namespace prefix
  std::string_view raw;    // the token's bytes in the input
};

// Called with the encoding label of an XML declaration unless it is "utf-8"
// in some letter case. The tokenizer does not convert: a hook that returns
// no error lets it go on over the same bytes, an error refuses the input.
using CharsetHook = std::function<base::Error(std::string_view label)>;

// A pull tokenizer over a document in memory. Tokens follow each other
// without gaps from offset 0, their names and raw bytes are views into the
// input, and nothing is decoded or copied.
//
// It checks the well-formedness rules of XML 1.0 (names, quoted and unique
// attributes, references to the five predefined entities and to allowed
// characters, comments, CDATA, processing instructions, matching end tags,
// allowed characters in valid UTF-8, version 1.0) with two allowances:
// several top-level elements, and character data outside them (a byte-order
// mark, stray text). Of the document type declaration it checks the name and
// its place; the internal subset is stepped over (its characters, quoted
// literals, balanced brackets, comments and processing instructions are
// checked), while the markup declarations in it are not. Errors tell the
// line and the column in characters; after one, every call returns it
// again. A terminal colour code (U+001B) and a UTF-16 byte-order mark get
// words of their own, since real reports carry them.
//
// Streaming: the input grows in place. Made with final == false, the
// tokenizer answers a token it cannot finish before the end of the input
// given so far with kind kNeedMore (offset() unchanged: the token starts
// there again). Extend gives it a longer view of the same buffer (same
// data(), size at least the old one) and says whether more will come. The
// tokens, their offsets and the errors are those of the whole input:
// character data that reaches the end so far waits, and so does an error
// until the input is final (more bytes could have made the token valid),
// so the charset hook may be asked again about the same declaration; a
// fault that no later byte can mend (a character not allowed, bytes that
// are not UTF-8, an end tag that fits no open element) is told at once.
// Long
// text and CDATA sections are not scanned again from their start.
//
// A long input may also pass through a window (Release): the bytes before
// the current token are let go, and offsets, lines and columns stay those
// of the whole input. Names of elements still open then live in the
// tokenizer's own memory; the views of a token last until the next call
// that changes the input.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, CharsetHook charset = nullptr);
  Tokenizer(std::string_view input, CharsetHook charset, bool final);

  base::Result<Token> Next() { return final_ || pending_end_ ? Step() : NextOfPart(); }

  // After a Release, input holds the bytes from the window's new start on,
  // and may sit at another address.
  void Extend(std::string_view input, bool final);

  // Lets go of the input's bytes before offset base, between the last
  // Release's (0 at first) and Needed(), at the start of a token or at
  // Needed() itself: the window then starts there.
  // Called while those bytes are still in place; Extend then gives the
  // window, wherever it is.
  void Release(base::Offset base);

  // The offset after the last token, where the next one begins.
  base::Offset offset() const { return cut_ != Pending::kNone ? cut_start_ : base_ + pos_; }

  // The first byte of the input that the tokenizer may still look at: the
  // next token's, or, where a long text, comment or CDATA section waits
  // for more, one near the end of what was checked of it. A Release up to
  // there may cut such a token: its raw view then holds only its last
  // bytes.
  base::Offset Needed() const;

  // Splitting one big document between threads: a tokenizer of a final
  // input from start on, a "<" inside some element, as if the bytes before
  // it were well formed. End tags of elements opened before start are taken
  // on trust, for Join to check, and at the input's end it answers kEnd
  // whatever is still open. Its errors are its own: where it fails, the
  // tokenizer of the whole goes on over the same bytes and finds the error
  // with its true words.
  // A fragment may be fed in parts too: input then holds the bytes from
  // offset base on, start among them, and final says whether that is all.
  static Tokenizer Fragment(std::string_view input, base::Offset start, base::Offset base = 0,
                            bool final = true);

  // Takes over what fragment, used up without an error and with every
  // element it opened closed again, found: when this tokenizer stands at
  // the fragment's start in the same document, between tokens, inside the
  // elements that the fragment's trusted end tags close, it goes on from
  // the fragment's end as if it had read the same bytes itself (the
  // input's end is still to be told by Next: kEnd, or the innermost element
  // left open). False, with nothing changed, otherwise. The fragment's
  // input may be gone afterwards; this one's stands at its end, empty.
  bool Join(const Tokenizer& fragment);

 private:
  friend struct internal::TokenizerPeer;

  struct Open {
    std::string_view name, local;
    size_t offset;  // in the whole input
  };
  // Where an open element that starts before the window stands.
  struct FarOpen {
    size_t offset;
    int64_t line, column;
  };
  struct Attr {
    std::string_view name;
    uint64_t key;  // equal for equal names
  };

  // A token whose first bytes were let go.
  enum class Pending : uint8_t { kNone, kText, kComment, kCData };

  base::Result<Token> Step();  // the next token as if the input were final
  base::Result<Token> StepCut();
  // Where the token that starts at start (in the window) stands.
  std::pair<int64_t, int64_t> StartPosition(size_t start) const;
  base::Result<Token> NextOfPart();
  base::Result<Token> StartTag();
  base::Result<Token> EndTag();
  base::Result<Token> ProcInst(bool prolog);
  base::Result<Token> Doctype();
  base::Error CharData();
  base::Error Comment(size_t& p);
  base::Error CData(size_t& p);
  // Where a comment or CDATA section that starts at start, its text at
  // text, goes on when more input arrives: at s, less the closing
  // characters at the input's end that may begin its close.
  void ResumeBefore(size_t start, const char* text, const char* s, char close);
  base::Error PI(size_t& p, bool prolog);
  base::Error Declaration(size_t& p, size_t start);
  // Checks the value of one of the declaration's pseudo-attributes.
  base::Error DeclarationValue(std::string_view param, std::string_view value, size_t at);
  // After the DOCTYPE's name: skips to its closing ">", stepping over quoted
  // literals, comments and processing instructions, whose quotes and
  // brackets do not count, and over the internal subset in brackets with
  // the declarations in it, whose grammar is not checked.
  base::Error DoctypeRest(size_t& p, size_t start);
  // A quoted literal in a DOCTYPE; s is at its opening quote.
  base::Error DoctypeLiteral(const char*& s, size_t start);
  // A comment, a processing instruction or a markup declaration in the
  // internal subset; s is at its "<".
  base::Error SubsetMarkup(const char*& s);
  base::Error AttrValue(size_t& p, std::string_view attr);
  base::Error Reference(size_t& p);
  // Move p to the first of Cs (or end), checking the text before it; false
  // after a failure, which is in err_.
  template <bool kRefs, char... Cs>
  bool ScanText(const char*& p, const char* end);
  template <char... Cs>
  bool MixedText(const char*& p, const char* end);
  base::Error BadSequence(const char* p);
  base::Error DuplicateAttributes(size_t start, std::string_view element);
  size_t NameEnd(size_t p) const;
  size_t SkipSpace(size_t p) const;

  std::pair<int64_t, int64_t> Position(size_t at) const;  // line, column
  std::pair<int64_t, int64_t> PositionOf(const Open& open) const;
  // Lets the window's first n bytes go: what is still needed of them (the
  // names of open elements, where they stand, where the window now starts)
  // is kept, and what was kept of elements closed since is let go.
  void Drop(size_t n);
  base::Error Fail(size_t at, std::string_view what);
  base::Error Fail(size_t at, std::string_view what, base::Error cause);
  base::Error Fail(std::pair<int64_t, int64_t> position, std::string_view what);
  Token Make(TokenKind kind, size_t start) const;

  std::string_view in_;
  CharsetHook charset_;
  size_t pos_ = 0;  // in the window
  // The window: where in the whole input its first byte stands, and on
  // which line and in which column.
  base::Offset base_ = 0;
  int64_t base_line_ = 1, base_column_ = 1;
  // Where open elements that began before the window stand, by offset.
  std::vector<FarOpen> far_;
  Pending cut_ = Pending::kNone;  // the token at the window's start was cut
  base::Offset cut_start_ = 0;          // where it begins in the whole input
  std::pair<int64_t, int64_t> cut_position_{};
  // Copies of the names of open elements, made as the window moved on
  // (those of open_ that point here), in the order of open_. Like far_, it
  // may end with those of elements closed since the window last moved.
  std::deque<std::string> kept_;
  std::vector<Open> open_;
  std::vector<Attr> attrs_;
  bool pending_end_ = false;  // "<a/>" was just yielded
  // A fragment: where it starts, and the names its trusted end tags closed,
  // innermost first.
  bool fragment_ = false;
  base::Offset fragment_start_ = 0;
  std::vector<std::string_view> trusted_;
  bool prolog_ = true;  // nothing but character data so far
  bool seen_element_ = false;
  bool seen_doctype_ = false;
  base::Error err_;
  bool final_ = true;
  // The token at resume_at_ is text or CDATA whose bytes before resume_
  // were checked by an earlier try: a growing input goes on from there.
  size_t resume_at_ = std::string_view::npos;
  size_t resume_ = 0;
  // The last try failed on bytes that are all there: more input can't
  // mend it, so a streaming tokenizer tells it without waiting.
  bool certain_ = false;
  std::deque<std::string> kept_trusted_;  // copies of names in trusted_
};

}  // namespace valmor::text::xml

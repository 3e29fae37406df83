#include "text/xml.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"
#include "text/xml_chars.h"

namespace valmor::text::xml {

using internal::CharSequenceSize;
using internal::FindSpecial;
using internal::IsCharRune;
using internal::IsSpaceByte;
using internal::kAsciiName;
using internal::kNameChar;
using internal::kNameStart;

namespace {

// The part of a qualified name after its prefix; a name with no colon, an
// empty side or more than one colon has no prefix.
std::string_view LocalName(std::string_view name) {
  // Names are short: a plain loop beats a call to memchr.
  size_t colon = 0, colons = 0;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == ':') {
      colon = i;
      colons++;
    }
  }
  if (colons != 1 || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

// Tells most pairs of different attribute names apart without comparing
// their bytes: the length and three of the bytes.
uint64_t AttrKey(std::string_view name) {
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(name[i])); };
  const size_t n = name.size();
  return static_cast<uint64_t>(n) << 32 | byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
}

// EncName: [A-Za-z] ([A-Za-z0-9._] | '-')*
bool IsEncodingName(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return letter(c) || base::ascii::IsDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

std::string RuneName(char32_t r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (; r != 0 || digits.size() < 4; r >>= 4) digits.insert(digits.begin(), kHex[r & 0xF]);
  return "U+" + digits;
}

// Said after a refused U+001B: reports carry it when a test runner paints
// its output, and the fix is on the runner's side.
constexpr std::string_view kColourCode =
    " — это код цвета терминала: отключите цветной вывод тестового раннера";

// A file saved as UTF-16 (PowerShell's Out-File does so) starts with one of
// these byte-order marks.
constexpr std::string_view kUTF16LE = "\xFF\xFE";
constexpr std::string_view kUTF16BE = "\xFE\xFF";

bool IsPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// What a try on an input that is not final fails with: the real error,
// whose position would cost a count from the start, is made once the input
// is final.
const base::Error& NotYet() {
  static const base::Error kNotYet = base::NewError("входные данные ещё не полны");
  return kNotYet;
}

// The line and column after text, which begins at from: columns count
// characters, not bytes.
std::pair<int64_t, int64_t> After(std::string_view text, std::pair<int64_t, int64_t> from) {
  const size_t lines = internal::CountLineFeeds(text);
  if (lines == 0) return {from.first, from.second + static_cast<int64_t>(base::RuneCount(text))};
  return {from.first + static_cast<int64_t>(lines),
          1 + static_cast<int64_t>(base::RuneCount(text.substr(text.rfind('\n') + 1)))};
}

}  // namespace

Tokenizer::Tokenizer(std::string_view input, CharsetHook charset)
    : in_(input), charset_(std::move(charset)) {}

Tokenizer::Tokenizer(std::string_view input, CharsetHook charset, bool final)
    : in_(input), charset_(std::move(charset)), final_(final) {}

Tokenizer Tokenizer::Fragment(std::string_view input, base::Offset start, base::Offset base,
                              bool final) {
  Tokenizer t(input, nullptr, final);
  t.base_ = base;
  t.pos_ = base::MemIndex(std::min<base::Offset>(start - std::min(start, base), input.size()));
  t.prolog_ = false;
  t.seen_element_ = true;
  t.fragment_ = true;
  t.fragment_start_ = t.offset();
  return t;
}

bool Tokenizer::Join(const Tokenizer& fragment) {
  if (!fragment.fragment_ || fragment.err_ || !fragment.final_ ||
      fragment.pos_ != fragment.in_.size() || fragment.pending_end_ || !fragment.open_.empty() ||
      fragment.cut_ != Pending::kNone || cut_ != Pending::kNone || err_ || pending_end_ ||
      fragment_ || offset() != fragment.fragment_start_ ||
      fragment.trusted_.size() > open_.size()) {
    return false;
  }
  for (size_t j = 0; j < fragment.trusted_.size(); j++) {
    if (open_[open_.size() - 1 - j].name != fragment.trusted_[j]) return false;
  }
  open_.resize(open_.size() - fragment.trusted_.size());
  // Nothing of this window is looked at again: the input now ends where
  // the fragment's did.
  Drop(pos_);
  base_ = fragment.offset();
  in_ = std::string_view();
  pos_ = 0;
  prolog_ = false;
  seen_element_ = true;
  final_ = true;
  resume_at_ = std::string_view::npos;
  return true;
}

void Tokenizer::Extend(std::string_view input, bool final) {
  in_ = input;
  final_ = final;
}

base::Offset Tokenizer::Needed() const {
  if (resume_at_ != pos_) return base_ + pos_;
  // The check of "]]>" in text looks two bytes back; a comment or a CDATA
  // section resumes past its opening; and a character is never cut, so
  // that columns are counted right.
  const bool text =
      cut_ != Pending::kNone ? cut_ == Pending::kText : pos_ < in_.size() && in_[pos_] != '<';
  size_t at = std::max(pos_, resume_ - std::min<size_t>(resume_, text ? 2 : 0));
  while (at > pos_ && at < in_.size() && (static_cast<unsigned char>(in_[at]) & 0xC0) == 0x80) at--;
  return base_ + at;
}

void Tokenizer::Release(base::Offset base) {
  assert(base <= Needed() && "released bytes the tokenizer still needs");
  if (base <= base_) return;
  size_t n = base::MemIndex(std::min(base, Needed()) - base_);
  if (n > pos_ && cut_ == Pending::kNone) {
    const std::string_view rest = in_.substr(pos_);
    const Pending kind = rest.empty()                     ? Pending::kNone
                         : rest[0] != '<'                 ? Pending::kText
                         : rest.starts_with("<!--")      ? Pending::kComment
                         : rest.starts_with("<![CDATA[") ? Pending::kCData
                                                          : Pending::kNone;
    if (kind == Pending::kNone) {
      n = pos_;
    } else {
      cut_ = kind;
      cut_start_ = base_ + pos_;
      cut_position_ = Position(pos_);
    }
  }
  Drop(n);
  in_.remove_prefix(n);
}

void Tokenizer::Drop(size_t n) {
  // What was kept of elements closed since the window last moved goes.
  // Elements close innermost first, and far_ and kept_ follow open_ in its
  // order: what is left of them is what open_ still matches, from the start.
  size_t places = 0, names = 0;
  for (const Open& open : open_) {
    if (places < far_.size() && far_[places].offset == open.offset) places++;
    if (names < kept_.size() && kept_[names].data() == open.name.data()) names++;
  }
  far_.resize(places);
  kept_.resize(names);
  // The window may move once its first n bytes are gone: a name anywhere
  // in it (not only in those bytes) moves to the tokenizer's memory.
  const char* const from = in_.data();
  const char* const to = from + in_.size();
  auto within = [&](std::string_view v) { return v.data() >= from && v.data() < to; };
  // Open elements are in the order of their offsets: those that begin in
  // the bytes let go are counted to on the way through them.
  std::pair<int64_t, int64_t> position{base_line_, base_column_};
  size_t at = 0;
  auto advance = [&](size_t until) {
    position = After(in_.substr(at, until - at), position);
    at = until;
  };
  auto first = std::lower_bound(open_.begin(), open_.end(), base_,
                                [](const Open& o, size_t offset) { return o.offset < offset; });
  for (auto it = first; it != open_.end() && it->offset < base_ + n; ++it) {
    advance(it->offset - base_);
    far_.push_back(FarOpen{it->offset, position.first, position.second});
  }
  advance(n);
  for (Open& open : open_) {
    if (within(open.name)) {
      const size_t local_at = static_cast<size_t>(open.local.data() - open.name.data());
      open.name = kept_.emplace_back(open.name);
      open.local = open.name.substr(local_at);
    }
  }
  for (std::string_view& name : trusted_) {
    if (within(name)) name = kept_trusted_.emplace_back(name);
  }
  base_ += n;
  base_line_ = position.first;
  base_column_ = position.second;
  if (resume_at_ != std::string_view::npos) {
    if (resume_at_ >= n) {
      resume_at_ -= n;
      resume_ -= n;
    } else if (resume_at_ == pos_) {  // a token cut: it goes on at the window's start
      resume_at_ = 0;
      resume_ -= n;
    } else {
      resume_at_ = std::string_view::npos;
    }
  }
  pos_ -= std::min(pos_, n);
}

base::Result<Token> Tokenizer::NextOfPart() {
  const size_t start = pos_;
  if (start < in_.size()) {
    const bool prolog = prolog_;
    const Pending cut = cut_;
    certain_ = false;
    base::Result<Token> token = Step();
    // Complete markup, or text that stops before the end, is what the
    // whole input gives too.
    const bool markup = cut != Pending::kNone ? cut != Pending::kText : in_[start] == '<';
    if (token.ok() && (pos_ < in_.size() || markup)) return token;
    err_ = base::Error();
    prolog_ = prolog;
    cut_ = cut;
    pos_ = start;
    if (!token.ok() && certain_) {
      // A fault that no byte still to come can mend is told at once, in
      // the words that the whole input gives: a big file broken near its
      // start is not read to its end first.
      final_ = true;
      return Step();
    }
  }
  return Token{TokenKind::kNeedMore, {}, {}, std::string_view(in_.data() + start, 0)};
}

base::Result<Token> Tokenizer::Step() {
  if (err_) return err_;
  if (pending_end_) {
    pending_end_ = false;
    const Open top = open_.back();
    open_.pop_back();
    return Token{TokenKind::kEndElement, top.name, top.local, in_.substr(pos_, 0)};
  }
  if (cut_ != Pending::kNone) return StepCut();
  if (pos_ == in_.size()) {
    if (!open_.empty() && !fragment_) {
      return Fail(PositionOf(open_.back()), base::Sprintf("незакрытый элемент <%s>", open_.back().name));
    }
    return Token{};
  }
  const size_t start = pos_;
  if (in_[start] != '<') {
    if (base::Error err = CharData()) return err;
    return Make(TokenKind::kCharData, start);
  }
  const bool prolog = std::exchange(prolog_, false);
  const std::string_view rest = in_.substr(start);
  if (rest.size() < 2) return Fail(start, "оборванная разметка");
  switch (rest[1]) {
    case '/':
      return EndTag();
    case '?':
      return ProcInst(prolog);
    case '!':
      break;
    default:
      return StartTag();
  }
  size_t p = start;
  if (rest.starts_with("<!--")) {
    if (base::Error err = Comment(p)) return err;
    pos_ = p;
    return Make(TokenKind::kComment, start);
  }
  if (rest.starts_with("<![CDATA[")) {
    if (base::Error err = CData(p)) return err;
    pos_ = p;
    return Make(TokenKind::kCharData, start);
  }
  if (rest.starts_with("<!DOCTYPE")) return Doctype();
  for (std::string_view known : {"<!--", "<![CDATA[", "<!DOCTYPE"}) {
    if (known.starts_with(rest)) return Fail(start, "оборванная разметка");
  }
  return Fail(start, "неизвестная разметка «<!»");
}

base::Result<Token> Tokenizer::StepCut() {
  // Resumed where its check stopped, pos_ is the window's start.
  size_t p = pos_;
  if (cut_ != Pending::kText) prolog_ = false;
  base::Error err;
  switch (cut_) {
    case Pending::kText:
      err = CharData();
      p = pos_;
      break;
    case Pending::kComment:
      err = Comment(p);
      break;
    default:
      err = CData(p);
  }
  if (err) return err;
  pos_ = p;
  const TokenKind kind = cut_ == Pending::kComment ? TokenKind::kComment : TokenKind::kCharData;
  cut_ = Pending::kNone;
  return Make(kind, 0);
}

std::pair<int64_t, int64_t> Tokenizer::StartPosition(size_t start) const {
  return cut_ != Pending::kNone && start == 0 ? cut_position_ : Position(start);
}

Token Tokenizer::Make(TokenKind kind, size_t start) const {
  return Token{kind, {}, {}, in_.substr(start, pos_ - start)};
}

std::pair<int64_t, int64_t> Tokenizer::Position(size_t at) const {
  return After(in_.substr(0, std::min(at, in_.size())), {base_line_, base_column_});
}

std::pair<int64_t, int64_t> Tokenizer::PositionOf(const Open& open) const {
  if (open.offset >= base_) return Position(open.offset - base_);
  auto far = std::lower_bound(far_.begin(), far_.end(), open.offset,
                              [](const FarOpen& f, size_t offset) { return f.offset < offset; });
  if (far == far_.end() || far->offset != open.offset) return {0, 0};  // never: kept by Drop
  return {far->line, far->column};
}

base::Error Tokenizer::Fail(size_t at, std::string_view what) {
  if (!final_) return err_ = NotYet();
  const auto [line, column] = Position(at);
  err_ = base::NewError(base::Sprintf("строка %d, позиция %d: %s", line, column, what));
  return err_;
}

base::Error Tokenizer::Fail(std::pair<int64_t, int64_t> position, std::string_view what) {
  if (!final_) return err_ = NotYet();
  err_ = base::NewError(base::Sprintf("строка %d, позиция %d: %s", position.first, position.second, what));
  return err_;
}

base::Error Tokenizer::Fail(size_t at, std::string_view what, base::Error cause) {
  if (!final_) return err_ = NotYet();
  const auto [line, column] = Position(at);
  err_ = base::Errorf("строка %d, позиция %d: %s: %w", line, column, what, cause);
  return err_;
}

size_t Tokenizer::NameEnd(size_t p) const {
  // ASCII names first, by the table alone.
  const auto* const data = reinterpret_cast<const unsigned char*>(in_.data());
  const size_t n = in_.size();
  if (p < n && (kAsciiName[data[p]] & kNameStart)) {
    size_t q = p + 1;
    while (q < n && (kAsciiName[data[q]] & kNameChar)) q++;
    if (q == n || data[q] < 0x80) return q;
  }
  uint8_t want = kNameStart;
  while (p < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[p]);
    if (c < 0x80) {
      if (!(kAsciiName[c] & want)) break;
      p++;
    } else {
      const base::DecodedRune d = base::DecodeRune(in_.substr(p));
      if (d.size == 1 && d.rune == base::kRuneError) break;
      if (!(want == kNameStart ? internal::IsNameStartRune(d.rune)
                               : internal::IsNameRune(d.rune))) {
        break;
      }
      p += d.size;
    }
    want = kNameChar;
  }
  return p;
}

size_t Tokenizer::SkipSpace(size_t p) const {
  while (p < in_.size() && IsSpaceByte(in_[p])) p++;
  return p;
}

base::Error Tokenizer::BadSequence(const char* p) {
  const size_t at = p - in_.data();
  if (at == 0 && base_ == 0 && (in_.starts_with(kUTF16LE) || in_.starts_with(kUTF16BE))) {
    return Fail(at, base::Sprintf("файл в кодировке UTF-16 (метка порядка байтов %s), нужен UTF-8",
                                  in_[0] == '\xFF' ? "FF FE" : "FE FF"));
  }
  const base::DecodedRune d = base::DecodeRune(in_.substr(at));
  if (d.size == 1 && d.rune == base::kRuneError)
    return Fail(at, "неверная последовательность UTF-8");
  return Fail(at, "недопустимый символ " + RuneName(d.rune));
}

template <bool kRefs, char... Cs>
bool Tokenizer::ScanText(const char*& p, const char* end) {
  for (;;) {
    p = FindSpecial<kRefs, Cs...>(in_.data(), p, end);
    if (p == end || ((*p == Cs) || ...)) return true;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      std::string what = "недопустимый символ " + RuneName(c);
      if (c == 0x1B) what += kColourCode;
      certain_ = true;
      static_cast<void>(Fail(p - in_.data(), what));
      return false;
    } else if (!MixedText<Cs...>(p, end)) {
      return false;
    }
  }
}

template <char... Cs>
bool Tokenizer::MixedText(const char*& p, const char* end) {
  // Text with non-ASCII letters (a line in Cyrillic, say) goes byte by byte
  // up to the next byte that needs a look, a line end at the latest: the
  // vector scan would stop at every letter.
  const auto uend = reinterpret_cast<const unsigned char*>(end);
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = CharSequenceSize(reinterpret_cast<const unsigned char*>(p), uend);
      if (n == 0) {
        // Bad whatever follows, unless the end may cut it short.
        certain_ = end - p >= 4;
        static_cast<void>(BadSequence(p));
        return false;
      }
      p += n;
    } else if (c != '\n' && !internal::IsSpecialByte<Cs...>(*p)) {
      ++p;
    } else {
      break;
    }
  }
  return true;
}

base::Error Tokenizer::CharData() {
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* const start = begin + pos_;
  const char* p = resume_at_ == pos_ ? begin + resume_ : start;
  // Before a failure that more input may undo, the text up to p is good.
  auto wait = [&] {
    if (!final_) {
      resume_at_ = pos_;
      resume_ = p - begin;
    }
    return err_;
  };
  for (;;) {
    if (!ScanText<true, '<', '&', '>'>(p, end)) return wait();
    if (p == end) {
      if (!final_) static_cast<void>(wait());
      break;
    }
    if (*p == '<') break;
    if (*p == '&') {
      size_t at = p - begin;
      if (Reference(at)) return wait();
      p = begin + at;
      continue;
    }
    if (p - start >= 2 && p[-1] == ']' && p[-2] == ']') {
      certain_ = true;  // the three bytes are all there
      return Fail(p - 2 - begin, "«]]>» в тексте вне секции CDATA");
    }
    p++;
  }
  pos_ = p - begin;
  return base::Error();
}

base::Error Tokenizer::Reference(size_t& p) {
  const size_t at = p;
  const size_t n = in_.size();
  size_t q = at + 1;
  if (q < n && in_[q] == '#') {
    q++;
    const bool hex = q < n && in_[q] == 'x';
    if (hex) q++;
    const size_t digits = q;
    uint32_t value = 0;
    for (; q < n; q++) {
      const char c = in_[q];
      const int d = hex ? base::ascii::HexValue(c) : base::ascii::IsDigit(c) ? c - '0' : -1;
      if (d < 0) break;
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (q == digits || q == n || in_[q] != ';') return Fail(at, "неверная ссылка на символ");
    if (!IsCharRune(value)) {
      std::string what =
          base::Sprintf("ссылка на недопустимый символ %s", in_.substr(at, q + 1 - at));
      if (value == 0x1B) what += kColourCode;
      return Fail(at, what);
    }
    p = q + 1;
    return base::Error();
  }
  const size_t name_end = NameEnd(q);
  if (name_end == q) return Fail(at, "«&» без имени сущности (сам знак пишется &amp;)");
  const std::string_view name = in_.substr(q, name_end - q);
  if (name_end == n || in_[name_end] != ';')
    return Fail(at, base::Sprintf("ссылка &%s без «;»", name));
  if (!IsPredefinedEntity(name)) return Fail(at, base::Sprintf("неизвестная сущность &%s;", name));
  p = name_end + 1;
  return base::Error();
}

base::Result<Token> Tokenizer::StartTag() {
  const size_t start = pos_;
  const size_t n = in_.size();
  const size_t name_end = NameEnd(start + 1);
  if (name_end == start + 1) return Fail(start + 1, "недопустимый символ после «<»");
  const std::string_view name = in_.substr(start + 1, name_end - start - 1);
  attrs_.clear();
  // A bit per key hash: only a tag where two keys share a bit needs the
  // full check for repeats.
  uint64_t hashes[4] = {};
  bool maybe_repeated = false;
  bool empty = false;
  size_t p = name_end;
  for (;;) {
    const size_t before = p;
    p = SkipSpace(p);
    if (p == n) return Fail(start, base::Sprintf("оборванный тег <%s>", name));
    if (in_[p] == '>') {
      p++;
      break;
    }
    if (in_[p] == '/') {
      if (p + 1 == n || in_[p + 1] != '>') {
        return Fail(p, base::Sprintf("после «/» нужен «>» в теге <%s>", name));
      }
      p += 2;
      empty = true;
      break;
    }
    const size_t attr_end = NameEnd(p);
    if (attr_end == p) return Fail(p, base::Sprintf("недопустимый символ в теге <%s>", name));
    if (p == before) return Fail(p, base::Sprintf("нет пробела перед атрибутом в теге <%s>", name));
    const std::string_view attr = in_.substr(p, attr_end - p);
    p = SkipSpace(attr_end);
    if (p == n || in_[p] != '=')
      return Fail(attr_end, base::Sprintf("у атрибута %s нет значения", attr));
    p = SkipSpace(p + 1);
    if (base::Error err = AttrValue(p, attr)) return err;
    const uint64_t key = AttrKey(attr);
    const uint64_t bit = (key * 0x9E3779B97F4A7C15) >> 56;
    maybe_repeated |= (hashes[bit >> 6] >> (bit & 63)) & 1;
    hashes[bit >> 6] |= uint64_t{1} << (bit & 63);
    attrs_.push_back(Attr{attr, key});
  }
  if (maybe_repeated) {
    if (base::Error err = DuplicateAttributes(start, name)) return err;
  }
  const std::string_view local = LocalName(name);
  open_.push_back(Open{name, local, base_ + start});
  pending_end_ = empty;
  seen_element_ = true;
  pos_ = p;
  return Token{TokenKind::kStartElement, name, local, in_.substr(start, p - start)};
}

base::Error Tokenizer::AttrValue(size_t& p, std::string_view attr) {
  if (p == in_.size() || (in_[p] != '"' && in_[p] != '\'')) {
    certain_ = p < in_.size();  // a byte that is there and is no quote
    return Fail(p, base::Sprintf("значение атрибута %s не в кавычках", attr));
  }
  const char quote = in_[p];
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* s = begin + p + 1;
  if (const char* close = internal::PlainValueEnd(s, end, quote)) {
    p = close + 1 - begin;
    return base::Error();
  }
  for (;;) {
    if (!(quote == '"' ? ScanText<true, '"', '<', '&'>(s, end)
                       : ScanText<true, '\'', '<', '&'>(s, end))) {
      return err_;
    }
    if (s == end) return Fail(p, base::Sprintf("незакрытое значение атрибута %s", attr));
    if (*s == quote) break;
    if (*s == '<') return Fail(s - begin, base::Sprintf("символ «<» в значении атрибута %s", attr));
    size_t at = s - begin;
    if (base::Error err = Reference(at)) return err;
    s = begin + at;
  }
  p = s + 1 - begin;
  return base::Error();
}

base::Error Tokenizer::DuplicateAttributes(size_t start, std::string_view element) {
  auto fail = [&](std::string_view attr) {
    return Fail(start, base::Sprintf("атрибут %s повторяется в теге <%s>", attr, element));
  };
  if (attrs_.size() <= 16) {
    for (size_t i = 1; i < attrs_.size(); i++) {
      for (size_t j = 0; j < i; j++) {
        if (attrs_[i].key == attrs_[j].key && attrs_[i].name == attrs_[j].name) {
          return fail(attrs_[i].name);
        }
      }
    }
    return base::Error();
  }
  std::vector<std::string_view> sorted;
  sorted.reserve(attrs_.size());
  for (const Attr& attr : attrs_) sorted.push_back(attr.name);
  std::sort(sorted.begin(), sorted.end());
  auto dup = std::adjacent_find(sorted.begin(), sorted.end());
  return dup == sorted.end() ? base::Error() : fail(*dup);
}

base::Result<Token> Tokenizer::EndTag() {
  const size_t start = pos_;
  // The common case: the name of the open element, then ">". A name
  // character after it means a longer name, left to the full check.
  if (!open_.empty()) {
    const Open& top = open_.back();
    const size_t after = start + 2 + top.name.size();
    if (after < in_.size() && in_[after] == '>' &&
        std::memcmp(in_.data() + start + 2, top.name.data(), top.name.size()) == 0) {
      const Token token{TokenKind::kEndElement, top.name, top.local,
                        in_.substr(start, after + 1 - start)};
      open_.pop_back();
      pos_ = after + 1;
      return token;
    }
  }
  const size_t name_end = NameEnd(start + 2);
  if (name_end == start + 2) return Fail(start + 2, "недопустимый символ после «</»");
  const std::string_view name = in_.substr(start + 2, name_end - start - 2);
  const size_t p = SkipSpace(name_end);
  if (p == in_.size()) return Fail(start, base::Sprintf("оборванный закрывающий тег </%s>", name));
  if (in_[p] != '>')
    return Fail(p, base::Sprintf("недопустимый символ в закрывающем теге </%s>", name));
  if (open_.empty() && fragment_) {
    trusted_.push_back(name);
    pos_ = p + 1;
    return Token{TokenKind::kEndElement, name, LocalName(name), in_.substr(start, pos_ - start)};
  }
  // A whole end tag that fits no open element: no byte after it mends that.
  certain_ = true;
  if (open_.empty())
    return Fail(start, base::Sprintf("закрывающий тег </%s> без открывающего", name));
  if (open_.back().name != name) {
    if (!final_) return Fail(start, {});  // no need to count the open tag's line yet
    const Open& top = open_.back();
    return Fail(
        start, base::Sprintf("закрывающий тег </%s> не подходит к элементу <%s> из строки %d", name,
                             top.name, PositionOf(top).first));
  }
  certain_ = false;
  const std::string_view local = open_.back().local;
  open_.pop_back();
  pos_ = p + 1;
  return Token{TokenKind::kEndElement, name, local, in_.substr(start, pos_ - start)};
}

base::Error Tokenizer::Comment(size_t& p) {
  const size_t start = p;
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  // Where the text starts, or the window does for a comment cut.
  const char* const text = cut_ == Pending::kComment ? begin : begin + start + 4;
  const char* s = resume_at_ == start ? begin + resume_ : text;
  for (;;) {
    const bool good = ScanText<false, '-'>(s, end);
    if (!final_ && (!good || s == end)) ResumeBefore(start, text, s, '-');
    if (!good) return err_;
    if (s == end) return Fail(StartPosition(start), "незакрытый комментарий");
    if (end - s >= 2 && s[1] == '-') {
      if (end - s == 2) return Fail(StartPosition(start), "незакрытый комментарий");
      if (s[2] != '>') return Fail(s - begin, "«--» внутри комментария");
      p = s + 3 - begin;
      return base::Error();
    }
    s++;
  }
}

void Tokenizer::ResumeBefore(size_t start, const char* text, const char* s, char close) {
  const char* const end = in_.data() + in_.size();
  while (s > text && s > end - 2 && s[-1] == close) s--;
  resume_at_ = start;
  resume_ = static_cast<size_t>(s - in_.data());
}

base::Error Tokenizer::CData(size_t& p) {
  const size_t start = p;
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* const text = cut_ == Pending::kCData ? begin : begin + start + 9;
  const char* s = resume_at_ == start ? begin + resume_ : text;
  for (;;) {
    const bool good = ScanText<false, ']'>(s, end);
    if (!final_ && (!good || s == end)) ResumeBefore(start, text, s, ']');
    if (!good) return err_;
    if (s == end) return Fail(StartPosition(start), "незакрытая секция CDATA");
    if (end - s >= 3 && s[1] == ']' && s[2] == '>') {
      p = s + 3 - begin;
      return base::Error();
    }
    s++;
  }
}

base::Result<Token> Tokenizer::ProcInst(bool prolog) {
  const size_t start = pos_;
  size_t p = start;
  if (base::Error err = PI(p, prolog)) return err;
  pos_ = p;
  return Make(TokenKind::kProcInst, start);
}

base::Error Tokenizer::PI(size_t& p, bool prolog) {
  const size_t start = p;
  const size_t target_end = NameEnd(start + 2);
  if (target_end == start + 2) return Fail(start + 2, "недопустимое имя инструкции обработки");
  const std::string_view target = in_.substr(start + 2, target_end - start - 2);
  p = target_end;
  if (target == "xml") {
    if (!prolog) return Fail(start, "объявление XML не в начале документа");
    return Declaration(p, start);
  }
  if (base::ascii::EqualFold(target, "xml")) {
    return Fail(start + 2, base::Sprintf("имя инструкции обработки %s зарезервировано", target));
  }
  if (in_.substr(p).starts_with("?>")) {
    p += 2;
    return base::Error();
  }
  if (p == in_.size()) return Fail(start, "незакрытая инструкция обработки");
  if (!IsSpaceByte(in_[p]))
    return Fail(p, base::Sprintf("недопустимый символ в имени инструкции %s", target));
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* s = begin + p;
  for (;;) {
    if (!ScanText<false, '?'>(s, end)) return err_;
    if (s == end) return Fail(start, "незакрытая инструкция обработки");
    if (end - s >= 2 && s[1] == '>') {
      p = s + 2 - begin;
      return base::Error();
    }
    s++;
  }
}

base::Error Tokenizer::Declaration(size_t& p, size_t start) {
  // Pseudo-attributes in this order; version alone is required.
  static constexpr std::string_view kParams[] = {"version", "encoding", "standalone"};
  const size_t n = in_.size();
  size_t next = 0;
  std::string_view encoding;
  size_t encoding_at = 0;
  for (;;) {
    const size_t before = p;
    p = SkipSpace(p);
    if (in_.substr(p).starts_with("?>")) {
      p += 2;
      break;
    }
    if (p == n) return Fail(start, "незакрытое объявление XML");
    const size_t name_end = NameEnd(p);
    if (name_end == p || p == before) return Fail(p, "неверное объявление XML");
    const std::string_view name = in_.substr(p, name_end - p);
    const auto* param = std::find(std::begin(kParams) + next, std::end(kParams), name);
    if (param == std::end(kParams)) {
      return Fail(p, base::Sprintf("неуместный параметр %s в объявлении XML", name));
    }
    if (next == 0 && param != std::begin(kParams)) return Fail(p, "в объявлении XML нет версии");
    next = static_cast<size_t>(param - std::begin(kParams)) + 1;
    p = SkipSpace(name_end);
    if (p == n || in_[p] != '=') return Fail(p, "неверное объявление XML");
    p = SkipSpace(p + 1);
    if (p == n || (in_[p] != '"' && in_[p] != '\'')) return Fail(p, "неверное объявление XML");
    const size_t value_at = p + 1;
    const size_t close = in_.find(in_[p], value_at);
    if (close == std::string_view::npos) return Fail(start, "незакрытое объявление XML");
    const std::string_view value = in_.substr(value_at, close - value_at);
    p = close + 1;
    if (base::Error err = DeclarationValue(*param, value, value_at)) return err;
    if (*param == "encoding") {
      encoding = value;
      encoding_at = value_at;
    }
  }
  if (next == 0) return Fail(start, "в объявлении XML нет версии");
  if (encoding.empty() || base::ascii::EqualFold(encoding, "utf-8")) return base::Error();
  if (!charset_)
    return Fail(encoding_at, base::Sprintf("кодировка %q не поддерживается", encoding));
  if (base::Error refusal = charset_(encoding)) return Fail(encoding_at, "объявление XML", refusal);
  return base::Error();
}

base::Error Tokenizer::DeclarationValue(std::string_view param, std::string_view value, size_t at) {
  if (param == "version" && value != "1.0") {
    return Fail(at, base::Sprintf("версия XML %q не поддерживается, нужна 1.0", value));
  }
  if (param == "encoding" && !IsEncodingName(value)) {
    return Fail(at, base::Sprintf("неверное имя кодировки %q", value));
  }
  if (param == "standalone" && value != "yes" && value != "no") {
    return Fail(at, base::Sprintf("неверное значение standalone %q", value));
  }
  return base::Error();
}

base::Result<Token> Tokenizer::Doctype() {
  const size_t start = pos_;
  if (!open_.empty()) return Fail(start, "объявление DOCTYPE внутри элемента");
  if (seen_element_ || seen_doctype_)
    return Fail(start, "объявление DOCTYPE не в начале документа");
  size_t p = start + 9;
  if (p == in_.size() || !IsSpaceByte(in_[p])) return Fail(p, "неверное объявление DOCTYPE");
  p = SkipSpace(p);
  const size_t name_end = NameEnd(p);
  if (name_end == p) return Fail(p, "неверное объявление DOCTYPE");
  p = name_end;
  if (base::Error err = DoctypeRest(p, start)) return err;
  seen_doctype_ = true;
  pos_ = p;
  return Make(TokenKind::kDirective, start);
}

base::Error Tokenizer::DoctypeRest(size_t& p, size_t start) {
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  size_t depth = 0;  // of brackets: the internal subset
  const char* s = begin + p;
  for (;;) {
    if (!ScanText<false, '"', '\'', '[', ']', '<', '>'>(s, end)) return err_;
    if (s == end) return Fail(start, "незакрытое объявление DOCTYPE");
    switch (*s) {
      case '"':
      case '\'':
        if (base::Error err = DoctypeLiteral(s, start)) return err;
        break;
      case '[':
        depth++;
        s++;
        break;
      case ']':
        if (depth == 0) return Fail(s - begin, "лишний «]» в объявлении DOCTYPE");
        depth--;
        s++;
        break;
      case '<':
        if (base::Error err = SubsetMarkup(s)) return err;
        break;
      default:  // '>'
        s++;
        if (depth == 0) {
          p = s - begin;
          return base::Error();
        }
    }
  }
}

base::Error Tokenizer::DoctypeLiteral(const char*& s, size_t start) {
  const char quote = *s++;
  const char* const end = in_.data() + in_.size();
  if (!(quote == '"' ? ScanText<false, '"'>(s, end) : ScanText<false, '\''>(s, end))) return err_;
  if (s == end) return Fail(start, "незакрытое объявление DOCTYPE");
  s++;
  return base::Error();
}

base::Error Tokenizer::SubsetMarkup(const char*& s) {
  size_t at = s - in_.data();
  const std::string_view rest = in_.substr(at);
  if (rest.starts_with("<!--")) {
    if (base::Error err = Comment(at)) return err;
  } else if (rest.starts_with("<?")) {
    if (base::Error err = PI(at, false)) return err;
  } else {
    at++;  // a markup declaration, whose grammar is not checked
  }
  s = in_.data() + at;
  return base::Error();
}

}  // namespace valmor::text::xml

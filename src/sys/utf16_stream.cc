#include "sys/utf16_stream.h"

#include <utility>

#include "base/unicode.h"

namespace valmor::sys {

namespace {

// Past this much, text is handed on without waiting for a flush.
constexpr size_t kHold = size_t{64} << 10;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Where the sequence cut at the end of text starts, or text.size() when
// none is. Keeping it back never changes the decoding of what comes before
// it: no sequence runs over a lead byte.
size_t CutAt(std::string_view text) {
  size_t i = text.size();
  while (i > 0 && text.size() - i < 3 && IsContinuation(static_cast<unsigned char>(text[i - 1]))) {
    --i;
  }
  if (i == 0) return text.size();
  const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const size_t have = text.size() - (i - 1);
  return have < need ? i - 1 : text.size();
}

void AppendUtf16(std::string_view text, std::u16string& out) {
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    if (d.rune < 0x10000) {
      out += static_cast<char16_t>(d.rune);
    } else {
      const char32_t v = d.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
}

}  // namespace

Utf16StreamBuf::Utf16StreamBuf(Sink sink) : sink_(std::move(sink)) {}

Utf16StreamBuf::~Utf16StreamBuf() { Send(true); }

Utf16StreamBuf::int_type Utf16StreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_ += traits_type::to_char_type(c);
  if (pending_.size() >= kHold) Send(false);
  return c;
}

std::streamsize Utf16StreamBuf::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  if (pending_.size() >= kHold) Send(false);
  return n;
}

int Utf16StreamBuf::sync() {
  Send(false);
  return 0;
}

void Utf16StreamBuf::Send(bool finish) {
  const size_t cut = finish ? pending_.size() : CutAt(pending_);
  if (cut == 0) return;
  text_.clear();
  AppendUtf16(std::string_view(pending_).substr(0, cut), text_);
  pending_.erase(0, cut);
  sink_(text_);
}

}  // namespace valmor::sys

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "sys/std_stream.h"
#include "sys/utf16_stream.h"

namespace valmor::sys {

namespace {

// Writes text to a console; a failure drops the rest. Bounded pieces: old
// consoles refuse one large write, and a piece never ends inside a pair of
// surrogates.
void WriteConsole(HANDLE console, std::u16string_view text) {
  constexpr size_t kPiece = 8192;
  while (!text.empty()) {
    size_t n = std::min(text.size(), kPiece);
    if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(std::min<size_t>(written, text.size()));
  }
}

// A console takes UTF-8 bytes in its code page (437 or 866, not UTF-8 as a
// rule), which would garble the Russian texts: it gets UTF-16 through
// WriteConsoleW instead. Anything else (a pipe, a file) gets the bytes as
// written, with no "\n" turned into "\r\n" on the way.
class StdStream {
 public:
  StdStream(DWORD which, FILE* file, std::ostream& bytes) : bytes_(bytes) {
    _setmode(_fileno(file), _O_BINARY);
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
    console_buf_ =
        std::make_unique<Utf16StreamBuf>([h](std::u16string_view text) { WriteConsole(h, text); });
    console_ = std::make_unique<std::ostream>(console_buf_.get());
  }
  ~StdStream() {
    if (console_) console_->flush();
  }

  std::ostream& stream() { return console_ ? *console_ : bytes_; }

 private:
  std::ostream& bytes_;
  std::unique_ptr<Utf16StreamBuf> console_buf_;
  std::unique_ptr<std::ostream> console_;
};

}  // namespace

std::ostream& StdOut() {
  static StdStream out(STD_OUTPUT_HANDLE, stdout, std::cout);
  return out.stream();
}

std::ostream& StdErr() {
  static StdStream err(STD_ERROR_HANDLE, stderr, std::cerr);
  return err.stream();
}

}  // namespace valmor::sys

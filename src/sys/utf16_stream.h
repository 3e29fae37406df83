#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace valmor::sys {

// A stream buffer that hands the UTF-8 written to it on as UTF-16, at each
// flush: the form a Windows console shows right whatever its code page. A
// UTF-8 sequence cut by a flush waits for the rest of it, so that text
// written in pieces comes out as if written at once. An invalid byte
// becomes U+FFFD, as do the bytes of a sequence still cut when the buffer
// goes away.
class Utf16StreamBuf : public std::streambuf {
 public:
  // Receives the text of each flush that has any; never an empty one.
  using Sink = std::function<void(std::u16string_view text)>;

  explicit Utf16StreamBuf(Sink sink);
  ~Utf16StreamBuf() override;

  Utf16StreamBuf(const Utf16StreamBuf&) = delete;
  Utf16StreamBuf& operator=(const Utf16StreamBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Converts and hands on what is pending: all of it when finishing, else
  // all but a sequence cut at its end.
  void Send(bool finish);

  Sink sink_;
  std::string pending_;
  std::u16string text_;
};

}  // namespace valmor::sys

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace valmor::net::http {

// Decompresses a Content-Encoding: gzip body as it arrives, one or more
// gzip members back to back. Unlike a decoder that stops quietly where the
// bytes stop, it tells a stream that ends inside a member from a finished
// one: an answer cut short must not pass for a whole one.
class GunzipStream {
 public:
  GunzipStream();
  ~GunzipStream();
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Appends what in decompresses to out, but never beyond max_out bytes in
  // out; returns false once out is full (the rest is not wanted). An error
  // for data that is not gzip.
  base::Result<bool> Write(std::string_view in, std::string& out, size_t max_out);

  // After the last Write: an error when the input stopped inside a member.
  // No input at all is an empty body, as with an unencoded one.
  base::Error Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace valmor::net::http

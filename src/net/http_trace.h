#pragma once

// The debug view of an exchange (net/http.h, Options::trace): what libcurl
// tells of the connection, the heads of the request and of the answer, the
// TLS session, the bytes and the times of each phase, and a progress line
// now and then while a body goes out. Never a byte of a body; never a
// credential of a header. Not for use outside net/http.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace valmor::net::http::internal {

using TraceFunc = std::function<void(std::string_view line)>;

// line with the credentials of every "Authorization:" and
// "Proxy-Authorization:" in it shown as their scheme and "…" alone, in the
// forms libcurl writes them: a header line, and "[authorization: Bearer x]"
// among its words on HTTP/2.
std::string MaskCredentials(std::string_view line);

// The progress line of a body on its way: bytes sent of all, and the rate
// since the last line.
std::string ProgressLine(int64_t sent, int64_t total, base::Duration since, int64_t sent_since);

// The state of the view of one transfer; the callbacks' user data.
struct Tracer {
  TraceFunc trace;
  // Credentials of the request's headers, masked wherever a line of
  // libcurl's might quote them, whatever its form.
  std::vector<std::string> secrets;
  base::Duration every;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last;
  int64_t last_sent = 0;
  CURL* easy = nullptr;
  bool tls_told = false;  // the session's line is written, once per transfer

  // Turns the view on for e: libcurl's words and heads through OnDebug,
  // progress through OnProgress, certificates kept for Summary. An option
  // the library refuses makes the view poorer, never the exchange fail.
  void Attach(CURL* e);
  // Starts the clock of a new transfer.
  void Start();
  // Passes line on, credentials masked.
  void operator()(std::string_view line) const;
  // After a transfer: the peer's address, the TLS peer's certificate, the
  // bytes and the times.
  void Summary(CURL* e) const;
};

}  // namespace valmor::net::http::internal

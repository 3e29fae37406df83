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

#include "base/duration.h"

namespace valmor::net::http::internal {

using TraceFunc = std::function<void(std::string_view line)>;

// A header line with the credentials of "Authorization" and
// "Proxy-Authorization" shown as their scheme and "…" alone; any other line
// as it is.
std::string MaskedHeader(std::string_view line);

// The progress line of a body on its way: bytes sent of all, and the rate
// since the last line.
std::string ProgressLine(int64_t sent, int64_t total, base::Duration since, int64_t sent_since);

// The state of the view of one transfer; the callbacks' user data.
struct Tracer {
  TraceFunc trace;
  base::Duration every;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last;
  int64_t last_sent = 0;

  // Turns the view on for e: libcurl's words and heads through OnDebug,
  // progress through OnProgress, certificates kept for Summary. An option
  // the library refuses makes the view poorer, never the exchange fail.
  void Attach(CURL* e);
  // Starts the clock of a new transfer.
  void Start();
  // After a transfer: the peer's address, the TLS peer's certificate, the
  // bytes and the times.
  void Summary(CURL* e) const;
};

}  // namespace valmor::net::http::internal

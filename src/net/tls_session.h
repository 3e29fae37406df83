#pragma once

// The TLS session of a running transfer in words, for the debug view
// (net/http_trace.h). Not for use outside net.

#include <curl/curl.h>

#include <string>

namespace valmor::net::http::internal {

// "TLS 1.3, TLS_AES_256_GCM_SHA384" for the session e's transfer runs in,
// once its handshake is over; empty where libcurl's own words name them
// already (OpenSSL says "SSL connection using TLSv1.3 / ..."), before the
// handshake, and when the library tells nothing.
std::string TlsSession(CURL* e);

}  // namespace valmor::net::http::internal

#include "net/tls_session.h"

namespace valmor::net::http::internal {

// libcurl's OpenSSL backend names the version and the cipher in its own
// words ("SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384"), which
// the view passes on.
std::string TlsSession(CURL*) { return std::string(); }

}  // namespace valmor::net::http::internal

#include <windows.h>
// After windows.h, which they need.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include "base/format.h"
#include "net/tls_session.h"

namespace valmor::net::http::internal {

namespace {

std::string ProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLS 1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLS 1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLS 1.0";
  return base::Sprintf("protocol %d", static_cast<int64_t>(protocol));
}

std::string Narrow(const WCHAR* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

// Schannel's verbose words name neither the version nor the cipher: they
// are asked of the security context itself.
std::string TlsSession(CURL* e) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_SCHANNEL || info->internals == nullptr) {
    return std::string();
  }
  auto* context = static_cast<CtxtHandle*>(info->internals);
  // The version from the connection's flags; the suite's name where the
  // system tells it (Vista on), else the cipher's number and strength.
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK) {
    return std::string();
  }
  const std::string protocol = ProtocolName(connection.dwProtocol);
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  if (QueryContextAttributesW(context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK &&
      cipher.szCipherSuite[0] != 0) {
    return protocol + ", " + Narrow(cipher.szCipherSuite);
  }
  return base::Sprintf("%s, алгоритм шифра %d, %d бит", protocol,
                       static_cast<int64_t>(connection.aiCipher),
                       static_cast<int64_t>(connection.dwCipherStrength));
}

}  // namespace valmor::net::http::internal

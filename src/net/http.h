#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env_map.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "sys/spool.h"

namespace valmor::net::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  // Sent in place: the transfer reads these bytes as it goes (into
  // libcurl's upload buffer), and reads them again for a resend. They must
  // stay alive until Post returns.
  std::string_view body;
  // The answer's body is read up to this many bytes (after decompression);
  // whatever lies beyond is left unread, and that is no error.
  size_t max_body = SIZE_MAX;
  // When set, sent in place of body, the same way: alive until Post
  // returns.
  const sys::Spool* spool = nullptr;
};

struct Response {
  int64_t status = 0;  // of the last answer, after redirects
  std::string body;
  // Set when the answer's head arrived but its body could not be read to
  // its end or to max_body (connection reset, time limit, cancel).
  base::Error body_error;
  // For a 301, 302 or 303, which is not followed: where it points,
  // resolved against the request's URL, exactly as the server named it
  // (credentials included: mask before printing).
  std::string location;
  // The host a redirect led to that "Authorization" was withheld from;
  // empty when every request carried the headers as given.
  std::string withheld_from;
};

// What kind of failure an exchange met, for a hint to the user.
enum class Fault {
  kOther,
  kResolveHost,   // the server's name did not resolve
  kResolveProxy,  // the proxy's name did not resolve
  kRefused,       // no connection to the peer (refused, unreachable)
  kTLSHandshake,  // the TLS handshake failed (plain http on that port, say)
  kNoAnswer,      // no answer in HTTP: closed, reset, or other bytes (TLS there)
  kCertificate,   // the peer's certificate was not trusted
  kTimeout,       // the exchange ran past its time limit
  kProxyAuth,     // the proxy refused its tunnel with 407
};

// A failed exchange in libcurl's words, with the kind of the fault and the
// peer it concerns. Find it with base::As<net::http::ExchangeError>.
class ExchangeError final : public base::ErrorRecord {
 public:
  ExchangeError(Fault kind, std::string message) : fault(kind), text(std::move(message)) {}

  Fault fault = Fault::kOther;
  std::string text;
  // The peer: the proxy's host when at_proxy, else the server's.
  std::string host;
  bool at_proxy = false;
  // For kCertificate: where trusted certificates were looked for; both
  // empty: nowhere but the library's own places, if any.
  std::string ca_file;
  std::string ca_dir;

  std::string Text() const override { return text; }
};

struct Options {
  // One whole exchange, redirects and reading the body included; 0 or less
  // means no limit. It bounds the name lookup as well.
  base::Duration timeout{};
  // Trusted certificates in place of the system bundle and directory, for
  // the server and for an HTTPS proxy alike.
  std::string ca_file{};
  std::string ca_dir{};
  // Proxies for http:// and https:// URLs, and the hosts reached without
  // one (the rule of no_proxy.h). Empty: none. Which proxy a request takes
  // is decided here and libcurl is told it; it never looks at the process
  // environment itself, nor reads no_proxy by its own rule.
  std::string http_proxy{};
  std::string https_proxy{};
  std::string no_proxy{};
  // When set, receives a debug view of every exchange, line by line: the
  // proxy taken or none, libcurl's words on the connection and TLS, the
  // heads of the request and the answer, the peer's address and
  // certificate, the bytes and the times of the phases, and while a body
  // is on its way a progress line every trace_every. Never a byte of a
  // body; the credentials of "Authorization" and "Proxy-Authorization"
  // show as their scheme alone. Everything else is outside text as it
  // came: the receiver escapes it and masks URLs' passwords.
  std::function<void(std::string_view line)> trace{};
  base::Duration trace_every = base::Duration::Seconds(5);
};

// Options with the given time limit and the usual settings of env, each
// trimmed of white space (blank is unset): SSL_CERT_FILE, SSL_CERT_DIR,
// http_proxy (or HTTP_PROXY), https_proxy (or HTTPS_PROXY), all_proxy (or
// ALL_PROXY) for a scheme without its own, and no_proxy (or NO_PROXY). The
// lower-case name wins when both are set.
Options OptionsFromEnvironment(base::Duration timeout, const base::EnvMap& env);

// POSTs over libcurl. One client keeps its connections between calls, so a
// second request to the same server may reuse the first one's connection.
// The request path is sent as written, dot segments included. 307 and 308
// are followed here (at most 10), the body sent again, except one that
// leaves https for http; "Authorization" goes along while the host stays
// the first URL's (whatever the scheme and port), and is withheld from any
// other. 301, 302 and 303 are not followed: a POST never turns into a GET,
// and the answer is returned with its location. A proxy that asks for
// authentication gets any scheme the library has (Basic, Digest, NTLM,
// Negotiate), and chooses.
// gzip answers are decompressed, and one whose compressed stream ends early
// is a body cut short. TLS peers, proxies included, are verified. Calls may
// come from several threads; they run one at a time.
// The process must ignore SIGPIPE (main does): with signals off, libcurl
// leaves a peer that closes mid-write to the platform's default.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange, bound to ctx: a cancel aborts it at once. Errors read
  // `Post "<url>": <reason>`, with a password in the URL shown as "xxxxx";
  // they never show header values. A failure of libcurl's carries an
  // ExchangeError.
  base::Result<Response> Post(base::Context& ctx, const Request& request) VALMOR_EXCLUDES(mu_);

  // Set when libcurl cannot do what this client needs: it refused one of
  // the options (an older or differently built library), or could not be
  // set up at all. Known once the client is made; Post then fails with it
  // before sending anything.
  const base::Error& setup_error() const { return setup_error_; }

  // Set when a request to url would go over TLS (an https URL, or a proxy
  // reached over https) and the trusted certificates cannot be set up as
  // the options name them (a CA directory under Schannel). Post then fails
  // with it before sending anything; exchanges in clear text go on, and
  // none of their redirects leads into TLS.
  base::Error TLSError(std::string_view url) const;

  // The proxy a request to url would go through, as its setting is written
  // (credentials included: mask before printing); empty when it would go
  // direct, or url does not parse.
  std::string ProxyFor(std::string_view url) const;

 private:
  Options options_;
  base::Error setup_error_;
  base::Error tls_error_;
  // Said after a failed certificate check when no CA certificates were found.
  std::string no_ca_hint_;
  bool global_ = false;  // curl_global_init succeeded
  // Held for a whole exchange: one transfer at a time on the multi handle.
  base::Mutex mu_;
  void* multi_ VALMOR_GUARDED_BY(mu_) = nullptr;  // CURLM*, kept out of this header
};

}  // namespace valmor::net::http

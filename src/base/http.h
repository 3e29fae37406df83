#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"

namespace valmor::base::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  // Sent in place: the transfer reads these bytes, it never copies them.
  // They must stay alive until Post returns.
  std::string_view body;
  // The answer's body is read up to this many bytes (after decompression);
  // whatever lies beyond is left unread, and that is no error.
  size_t max_body = SIZE_MAX;
};

struct Response {
  int64_t status = 0;  // of the last answer, after redirects
  std::string body;
  // Set when the answer's head arrived but its body could not be read to
  // its end or to max_body (connection reset, time limit, cancel).
  Error body_error;
};

struct Options {
  // One whole exchange, redirects and reading the body included; 0 or less
  // means no limit.
  Duration timeout{};
  // Trusted certificates in place of the system bundle and directory.
  std::string ca_file{};
  std::string ca_dir{};
  // Proxy for http:// URLs. libcurl reads the other proxy variables itself
  // but ignores an upper-case HTTP_PROXY.
  std::string http_proxy{};
};

// Options with the given time limit and the settings of the process
// environment that libcurl does not read itself: SSL_CERT_FILE,
// SSL_CERT_DIR, and HTTP_PROXY when http_proxy is unset or empty.
Options OptionsFromEnvironment(Duration timeout);

// POSTs over libcurl. One client keeps its connections between calls, so a
// second request to the same server may reuse the first one's connection.
// Redirects are followed (at most 10; 307 and 308 send the body again, 301,
// 302 and 303 turn into a GET), and "Authorization" goes only to the host,
// scheme and port of the first URL. Answers are decompressed. TLS peers are
// verified. Calls may come from several threads; they run one at a time.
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
  // they never show header values.
  Result<Response> Post(Context& ctx, const Request& request);

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::mutex mu_;
  void* multi_;  // CURLM*, kept out of this header
};

}  // namespace valmor::base::http

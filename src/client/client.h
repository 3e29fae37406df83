#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "net/http.h"
#include "sys/spool.h"

namespace valmor::client {

// The run's metadata; each field becomes a query parameter of the ingest
// URL. Nothing here is checked: the caller validates.
struct RunMeta {
  std::string Name{};
  std::string Environment{};  // empty: none
  std::string Platform{};     // empty: none
  std::string Build{};        // empty: none
  std::string CIRunID{};      // the idempotency key; empty: none
  int64_t Attempt = 0;        // completes the key; 0 or less: none
};

struct Counters {
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
};

// One result that matched no test case.
struct Unmatched {
  std::string Name{};
  // Absent and JSON null both mean none, which differs from "".
  std::optional<std::string> CaseKey{};
  std::string Reason{};
};

// The service's answer to an accepted upload.
struct Response {
  std::string Idempotency{};  // "replayed": accepted before under this key
  std::string RunID{};        // never empty in a Response that Upload returns
  std::string ProjectID{};
  std::string URL{};
  std::string Name{};
  int64_t Matched = 0;
  int64_t Collapsed = 0;
  int64_t UnmatchedTotal = 0;  // may exceed the length of Unmatched
  std::vector<client::Unmatched> Unmatched{};
  client::Counters Counters{};
  std::string Raw{};  // the answer's body exactly as read
};

// An error made from an HTTP answer. Handed out inside a base::Error; find
// it with base::As<client::APIError>.
class APIError final : public base::ErrorRecord {
 public:
  int64_t Status = 0;
  std::string Code;     // "code" of the error envelope, or empty
  std::string Message;  // "message" of the envelope, the contract message, or empty
  std::string Details;  // "details" of the envelope as raw JSON text, or empty
  std::string Body;     // the answer's body as read, untrimmed

  std::string Text() const override;
};

// An upload whose attempts ran out, or whose wait between attempts was
// cancelled. Unwraps to Err, so base::As finds an APIError behind it.
class TransportError final : public base::ErrorRecord {
 public:
  TransportError(int64_t attempts, base::Error err) : Attempts(attempts), Err(std::move(err)) {}

  int64_t Attempts = 0;
  base::Error Err;

  std::string Text() const override;
  base::Error Unwrap() const override { return Err; }
};

// Receives a notice as a format and its arguments, for base::Format.
using LogFunc = std::function<void(std::string_view format, std::span<const base::Arg> args)>;

// The settings of one upload. The caller fills it; Upload changes nothing
// in it.
struct Client {
  std::string BaseURL;
  std::string Token;
  // Serves every attempt and is neither changed nor closed here. None: a
  // client with a 120-second limit per exchange, made for each Upload.
  std::shared_ptr<net::http::Client> HTTP;
  int64_t Retries = 0;     // repeats after the first attempt; below 0 counts as 0
  base::Duration Backoff;  // the first pause; 0 or less: 1 second
  std::string UserAgent;   // empty: no User-Agent header
  LogFunc Log;             // retry notices; none: dropped

  // BaseURL without trailing "/", "/ingest/v1/", the format, and the query
  // made from meta; or the error "адрес API %q: %w".
  base::Result<std::string> Endpoint(std::string_view format, const RunMeta& meta) const;

  // The headers of every attempt, in the order they are sent, the token
  // among them: a caller that shows them masks "Authorization".
  std::vector<net::http::Header> Headers(std::string_view contentType) const;

  // POSTs body (read in place, never copied) as contentType to the format's
  // endpoint, repeating failed attempts with doubling pauses. Returns the
  // accepted answer, or: the error of Endpoint; an error that is not
  // repeated (an APIError as a rule); a TransportError.
  base::Result<std::shared_ptr<const Response>> Upload(base::Context& ctx, std::string_view format,
                                                       std::string_view contentType,
                                                       std::string_view body,
                                                       const RunMeta& meta) const;
  // The same with the body in a spool, which every attempt reads from its
  // start. A file of the body that changed since it was scanned
  // (or can no longer be read) ends the upload at once with the
  // sys::FileChangedError itself, unwrapped, never repeated.
  base::Result<std::shared_ptr<const Response>> Upload(base::Context& ctx, std::string_view format,
                                                       std::string_view contentType,
                                                       const sys::Spool& body,
                                                       const RunMeta& meta) const;
};

}  // namespace valmor::client

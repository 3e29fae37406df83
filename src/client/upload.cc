#include <array>
#include <limits>

#include "base/format.h"
#include "client/internal.h"
#include "sys/spool.h"

namespace valmor::client {

namespace {

constexpr base::Duration kDefaultTimeout = base::Duration::Seconds(120);
constexpr base::Duration kDefaultBackoff = base::Duration::Seconds(1);
constexpr std::string_view kRetryNotice = "повтор %d из %d через %s: %v";

// Twice d, held at the largest duration rather than wrapping round.
base::Duration doubled(base::Duration d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return base::Duration{d.ns > kMax / 2 ? kMax : d.ns * 2};
}

}  // namespace

bool retriable(const base::Error& err) {
  // The body itself is no longer what was scanned: sent again, it would
  // fail again, or send bytes nobody checked.
  if (base::As<sys::FileChangedError>(err)) return false;
  if (const auto* api = base::As<APIError>(err)) {
    return api->Status == 502 || api->Status == 503 || api->Status == 504;
  }
  return true;
}

base::Result<std::shared_ptr<const Response>> Client::Upload(base::Context& ctx,
                                                             std::string_view format,
                                                             std::string_view contentType,
                                                             std::string_view body,
                                                             const RunMeta& meta) const {
  return Upload(ctx, format, contentType, sys::Spool::Over(body), meta);
}

base::Result<std::shared_ptr<const Response>> Client::Upload(base::Context& ctx,
                                                             std::string_view format,
                                                             std::string_view contentType,
                                                             const sys::Spool& body,
                                                             const RunMeta& meta) const {
  auto url = Endpoint(format, meta);
  if (!url) return url.error();

  std::shared_ptr<net::http::Client> http = HTTP;
  if (!http) {
    http = std::make_shared<net::http::Client>(net::http::Options{kDefaultTimeout});
  }
  // A negative count of repeats would make no attempt at all and report a
  // failure of nothing; it counts as none.
  const int64_t repeats = Retries < 0 ? 0 : Retries;
  const int64_t total = repeats == std::numeric_limits<int64_t>::max() ? repeats : repeats + 1;
  base::Duration pause = Backoff.ns > 0 ? Backoff : kDefaultBackoff;

  base::Error last;
  for (int64_t n = 1;; n++) {
    if (n > 1) {
      if (Log) {
        const std::array<base::Arg, 4> args{n, total, pause, last};
        Log(kRetryNotice, args);
      }
      if (base::Error err = ctx.WaitFor(pause)) {
        return base::Error(std::make_shared<TransportError>(n - 1, err));
      }
      pause = doubled(pause);
    }
    auto resp = once(*this, ctx, *http, *url, contentType, body);
    if (resp) return resp;
    last = resp.error();
    // A file of the body that changed or went while it was sent: what the
    // user needs to hear is that alone, without the exchange's words.
    if (base::Error changed = base::Find<sys::FileChangedError>(last)) return changed;
    if (!retriable(last)) return last;
    if (n == total) break;
  }
  return base::Error(std::make_shared<TransportError>(total, last));
}

}  // namespace valmor::client

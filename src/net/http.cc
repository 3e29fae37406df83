#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"
#include "net/ca_bundle.h"
#include "net/http_gzip.h"
#include "text/url.h"

namespace valmor::net::http {

namespace {

// What the callbacks learn while one transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t max_body = SIZE_MAX;
  bool capped = false;
  // Status of the head being read, and what it said.
  long code = 0;
  bool location = false;
  bool gzip = false;
  bool location_http = false;  // the Location names an http:// URL
  // A final head (not 1xx, not a redirect that will be followed) arrived:
  // from then on a failure is one of reading the body.
  bool head_done = false;
  // A redirect from https to http was met; the transfer stopped there.
  bool downgrade = false;
  // The final answer is gzip-compressed; decompressed as it arrives.
  std::unique_ptr<GunzipStream> gunzip;
  // Why the body could not be taken in, when the fault lies in its bytes.
  base::Error body_error;
  // The request's body, its reader (which re-reads and checks the files
  // the body sends from) and how far it has been handed to libcurl; a
  // resend seeks back.
  const sys::Spool* upload = nullptr;
  std::optional<sys::Spool::Reader> reader;
  size_t upload_at = 0;
  base::Error upload_error;
};

size_t OnUpload(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  base::Result<size_t> got = t->reader->ReadAt(t->upload_at, buf, size * count);
  if (!got.ok()) {
    t->upload_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->upload_at += *got;
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->upload->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload_at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl's upload buffer, which every read of the body fills: big enough
// that a big body goes out in few system calls, no bigger than the body, so
// that a small one does not pay for fresh memory it never uses. libcurl
// takes 16 KiB to 2 MiB.
long UploadBufferSize(size_t body) {
  constexpr size_t kMin = size_t{16} << 10, kMax = size_t{2} << 20;
  return static_cast<long>(std::clamp(body, kMin, kMax));
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->gunzip) {
    auto more = t->gunzip->Write(std::string_view(data, len), t->body, t->max_body);
    if (!more) {
      t->body_error = more.error();
      return 0;
    }
    if (!*more) {
      t->capped = true;
      return 0;
    }
    return len;
  }
  const size_t room = t->max_body - t->body.size();
  if (len > room) {
    // Returning short of len stops the transfer; Post reads the resulting
    // write error as a complete answer.
    t->body.append(data, room);
    t->capped = true;
    return room;
  }
  t->body.append(data, len);
  return len;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    long code = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size(); i++) {
      if (!base::ascii::IsDigit(line[i]) || code > 999) break;
      code = code * 10 + (line[i] - '0');
    }
    t->code = code;
    t->location = false;
    t->location_http = false;
    t->gzip = false;
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect = t->code >= 300 && t->code < 400 && t->location;
    if (redirect && t->location_http) {
      // The report would follow in clear text. Only the URL of the request
      // that got this answer tells whether it came over TLS.
      const char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (current == nullptr || base::ascii::HasPrefixFold(current, "https:")) {
        t->downgrade = true;
        return 0;  // stops the transfer before the redirect is followed
      }
    }
    if (t->code >= 200 && !redirect) {
      t->head_done = true;
      if (t->gzip) t->gunzip = std::make_unique<GunzipStream>();
    }
  } else if (base::ascii::HasPrefixFold(line, "location:")) {
    t->location = true;
    t->location_http = base::ascii::HasPrefixFold(TrimSpace(line.substr(9)), "http:");
  } else if (base::ascii::HasPrefixFold(line, "content-encoding:")) {
    const std::string_view value = TrimSpace(line.substr(17));
    t->gzip = base::ascii::EqualFold(value, "gzip");
  }
  return size * count;
}

bool ValidHeaderText(std::string_view s) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// libcurl's own words: the detailed buffer when it says something, else the
// text of the code.
base::Error CurlError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // Said plainly, because behind a TLS-intercepting proxy this is the
    // line someone has to act on.
    text = "TLS certificate check failed: " + text;
  }
  return base::NewError(std::move(text));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long ToMillis(base::Duration d) {
  const int64_t ms =
      d.ns / base::Duration::kMillisecond + (d.ns % base::Duration::kMillisecond != 0 ? 1 : 0);
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// Sets options on one handle and keeps the first refusal, naming the
// option: a library that lacks one must not quietly do less than asked
// (without the protocol options, say, any scheme would be followed).
class Setter {
 public:
  explicit Setter(CURL* easy) : easy_(easy) {}

  template <typename T>
  void Set(CURLoption option, const char* name, T value) {
    if (error_) return;
    if (const CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      error_ = base::Errorf("libcurl refused %s: %s", name, curl_easy_strerror(code));
    }
  }

  // Sets a string option to none. A TLS backend without the option (a CA
  // directory under Schannel) refuses even that; it then has none already.
  void SetNone(CURLoption option, const char* name) {
    if (error_) return;
    const CURLcode code = curl_easy_setopt(easy_, option, static_cast<const char*>(nullptr));
    if (code != CURLE_OK && code != CURLE_NOT_BUILT_IN) {
      error_ = base::Errorf("libcurl refused %s: %s", name, curl_easy_strerror(code));
    }
  }

  const base::Error& error() const { return error_; }

 private:
  CURL* easy_;
  base::Error error_;
};

#define VALMOR_SET(setter, option, value) (setter).Set(option, #option, value)

// The options every exchange of a client shares, whatever its URL.
base::Error Configure(CURL* e, const Options& o) {
  Setter s(e);
  VALMOR_SET(s, CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the exchange ends (time limit,
  // cancel) is left to finish on its own instead of being waited for.
  VALMOR_SET(s, CURLOPT_QUICK_EXIT, 1L);
  VALMOR_SET(s, CURLOPT_PROTOCOLS_STR, "http,https");
  VALMOR_SET(s, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  VALMOR_SET(s, CURLOPT_FOLLOWLOCATION, 1L);
  VALMOR_SET(s, CURLOPT_MAXREDIRS, 10L);
  // 0: POST becomes GET after 301, 302 and 303; 307 and 308 keep it.
  VALMOR_SET(s, CURLOPT_POSTREDIR, 0L);
  VALMOR_SET(s, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // The path goes out as the URL was built, "/a/../b" included.
  VALMOR_SET(s, CURLOPT_PATH_AS_IS, 1L);
  // gzip is asked for and decompressed here, not by libcurl, which would
  // take a compressed stream that stops early for a whole one.
  VALMOR_SET(s, CURLOPT_ACCEPT_ENCODING, "gzip");
  VALMOR_SET(s, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  VALMOR_SET(s, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  VALMOR_SET(s, CURLOPT_WRITEFUNCTION, OnBody);
  VALMOR_SET(s, CURLOPT_HEADERFUNCTION, OnHeader);
  if (o.timeout.ns > 0) VALMOR_SET(s, CURLOPT_TIMEOUT_MS, ToMillis(o.timeout));
  // Trust: the same certificates for the server and for an HTTPS proxy,
  // both halves set and empty ones to none, so that libcurl's compiled-in
  // places (none in the static release) never widen what is trusted and
  // every build trusts the same certificates.
  const char* ca_file = o.ca_file.empty() ? nullptr : o.ca_file.c_str();
  VALMOR_SET(s, CURLOPT_CAINFO, ca_file);
  VALMOR_SET(s, CURLOPT_PROXY_CAINFO, ca_file);
  if (o.ca_dir.empty()) {
    s.SetNone(CURLOPT_CAPATH, "CURLOPT_CAPATH");
    s.SetNone(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH");
  } else {
    VALMOR_SET(s, CURLOPT_CAPATH, o.ca_dir.c_str());
    VALMOR_SET(s, CURLOPT_PROXY_CAPATH, o.ca_dir.c_str());
  }
  // Set even when empty: libcurl then reads no proxy variables of its own.
  VALMOR_SET(s, CURLOPT_NOPROXY, o.no_proxy.c_str());
  return s.error();
}

// The proxy for a URL of this scheme; "" means none.
const std::string& ProxyFor(const Options& o, std::string_view scheme) {
  return scheme == "https" ? o.https_proxy : o.http_proxy;
}

// The variable's value trimmed of white space; blank reads as unset.
std::string Read(const base::EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

std::string Lookup(const base::EnvMap& env, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (std::string value = Read(env, name); !value.empty()) return value;
  }
  return std::string();
}

// Whether an exchange with url goes over TLS anywhere: to the server, or to
// the proxy it goes through. A proxy without a scheme is reached over http.
bool NeedsTLS(const Options& o, std::string_view scheme) {
  return scheme == "https" || base::ascii::HasPrefixFold(ProxyFor(o, scheme), "https://");
}

}  // namespace

Options OptionsFromEnvironment(base::Duration timeout, const base::EnvMap& env) {
  Options o;
  o.timeout = timeout;
  o.ca_file = Read(env, "SSL_CERT_FILE");
  o.ca_dir = Read(env, "SSL_CERT_DIR");
  const std::string all = Lookup(env, "all_proxy", "ALL_PROXY");
  o.http_proxy = Lookup(env, "http_proxy", "HTTP_PROXY");
  if (o.http_proxy.empty()) o.http_proxy = all;
  o.https_proxy = Lookup(env, "https_proxy", "HTTPS_PROXY");
  if (o.https_proxy.empty()) o.https_proxy = all;
  o.no_proxy = Lookup(env, "no_proxy", "NO_PROXY");
  return o;
}

Client::Client(Options options) : options_(std::move(options)) {
  // Found once, by the platform's rule (ca_bundle.h). Trust that cannot be
  // set up as asked matters to TLS alone: exchanges in clear text go on,
  // and every one that would need TLS is refused.
  base::Result<ca_bundle::Location> ca = ca_bundle::Resolve(options_.ca_file, options_.ca_dir);
  if (ca.ok()) {
    options_.ca_file = ca->file;
    options_.ca_dir = ca->dir;
    if (ca->file.empty() && ca->dir.empty()) no_ca_hint_ = ca_bundle::NoneFoundHint();
  } else {
    tls_error_ = ca.error();
    options_.ca_dir.clear();
  }
  global_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  multi_ = global_ ? curl_multi_init() : nullptr;
  // Every option is tried once here, so that a library which refuses one
  // is known before the first exchange.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!global_ || !multi_ || !probe) {
    setup_error_ = base::NewError("cannot set up libcurl");
    return;
  }
  setup_error_ = Configure(probe.get(), options_);
  Setter s(probe.get());
  for (const std::string* proxy : {&options_.http_proxy, &options_.https_proxy}) {
    VALMOR_SET(s, CURLOPT_PROXY, proxy->c_str());
  }
  if (!setup_error_) setup_error_ = s.error();
}

base::Error Client::TLSError(std::string_view request_url) const {
  if (!tls_error_) return base::Error();
  base::Result<text::url::URL> target = text::url::Parse(request_url);
  return !target || NeedsTLS(options_, target->scheme) ? tls_error_ : base::Error();
}

Client::~Client() {
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (global_) curl_global_cleanup();
}

namespace {

// Refuses what libcurl would otherwise take on trust: a URL it would guess a
// scheme or host for (and so send the token somewhere unplanned), and header
// text that could smuggle in a header of its own.
base::Result<text::url::URL> CheckRequest(const Request& request) {
  auto target = text::url::Parse(request.url);
  if (!target) return target.error();
  if (target->scheme != "http" && target->scheme != "https") {
    return base::Errorf("unsupported protocol scheme %q", target->scheme);
  }
  if (target->host.empty()) return base::NewError("no Host in request URL");
  for (const Header& h : request.headers) {
    if (h.name.empty() || !ValidHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return base::Errorf("invalid header field name %q", h.name);
    }
    // The value may be a credential: name the header, never show the value.
    if (!ValidHeaderText(h.value)) return base::Errorf("invalid header field value for %q", h.name);
  }
  return target;
}

std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const std::vector<Header>& headers) {
  curl_slist* list = nullptr;
  for (const Header& h : headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  list = curl_slist_append(list, "Expect:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// Drives the transfer of e on multi until it ends, ctx is cancelled or
// multi fails; the last two are returned as the error, the transfer's own
// outcome goes to result.
base::Error Run(base::Context& ctx, CURLM* multi, CURL* e, CURLcode& result) {
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return base::NewError(curl_multi_strerror(mc));
  }
  base::Error err;
  {
    // Wakes the poll below from the cancelling thread.
    base::Context::Hook wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (bool done = false; !done;) {
      if ((err = ctx.Err())) break;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            done = true;
          }
        }
        if (done) break;
        // The time-out only bounds a wait that nothing wakes early.
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      if (mc != CURLM_OK) {
        err = base::NewError(curl_multi_strerror(mc));
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, e);
  return err;
}

// What a transfer that ran to its end says went wrong, if anything.
base::Error Outcome(const Transfer& t, CURLcode result, const char* detail) {
  if (t.downgrade) return base::NewError("redirect from https to http refused");
  if (t.upload_error) return base::Errorf("reading the body: %w", t.upload_error);
  if (t.body_error) return t.body_error;
  // Read up to the cap: complete as far as anyone will look.
  if (result == CURLE_WRITE_ERROR && t.capped) return base::Error();
  if (result != CURLE_OK) return CurlError(result, detail);
  if (t.gunzip) return t.gunzip->Finish();
  return base::Error();
}

}  // namespace

base::Result<Response> Client::Post(base::Context& ctx, const Request& request) {
  auto fail = [&](const base::Error& cause) {
    return base::Errorf("Post %q: %w", text::url::Redacted(request.url), cause);
  };
  base::Result<text::url::URL> target = CheckRequest(request);
  if (!target) return fail(target.error());
  if (base::Error err = ctx.Err()) return fail(err);
  if (setup_error_) return fail(setup_error_);
  if (base::Error err = TLSError(request.url)) return fail(err);

  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(base::NewError("cannot set up libcurl"));
  CURL* e = easy.get();
  const std::unique_ptr<curl_slist, SlistDeleter> headers = HeaderList(request.headers);
  const sys::Spool in_place = sys::Spool::Over(request.body);
  Transfer t;
  t.easy = e;
  t.max_body = request.max_body;
  t.upload = request.spool ? request.spool : &in_place;
  t.reader.emplace(*t.upload);
  char detail[CURL_ERROR_SIZE] = {0};

  if (base::Error err = Configure(e, options_)) return fail(err);
  Setter s(e);
  VALMOR_SET(s, CURLOPT_URL, request.url.c_str());
  VALMOR_SET(s, CURLOPT_ERRORBUFFER, detail);
  VALMOR_SET(s, CURLOPT_POST, 1L);
  VALMOR_SET(s, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload->size()));
  VALMOR_SET(s, CURLOPT_READFUNCTION, OnUpload);
  VALMOR_SET(s, CURLOPT_READDATA, &t);
  VALMOR_SET(s, CURLOPT_SEEKFUNCTION, OnSeek);
  VALMOR_SET(s, CURLOPT_SEEKDATA, &t);
  VALMOR_SET(s, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize(t.upload->size()));
  VALMOR_SET(s, CURLOPT_HTTPHEADER, headers.get());
  VALMOR_SET(s, CURLOPT_WRITEDATA, &t);
  VALMOR_SET(s, CURLOPT_HEADERDATA, &t);
  VALMOR_SET(s, CURLOPT_PROXY, ProxyFor(options_, target->scheme).c_str());
  // Nor does a redirect lead into TLS.
  if (tls_error_) VALMOR_SET(s, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  if (s.error()) return fail(s.error());

  CURLcode result = CURLE_OK;
  base::Error err = Run(ctx, static_cast<CURLM*>(multi_), e, result);
  if (!err) err = Outcome(t, result, detail);
  if (err && result == CURLE_PEER_FAILED_VERIFICATION && !no_ca_hint_.empty()) {
    err = base::NewError(err.Text() + "; " + no_ca_hint_, err);
  }
  // A redirect into TLS, stopped by the protocols above.
  if (result == CURLE_UNSUPPORTED_PROTOCOL && tls_error_) err = tls_error_;
  // Before the answer's head, a failure is the exchange's; after it, the
  // answer stands and only its body is in doubt. A request that could not
  // be sent whole fails whatever answered it.
  if (err && (!t.head_done || t.upload_error)) return fail(err);

  Response response;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.body = std::move(t.body);
  response.body_error = err;
  return response;
}

#undef VALMOR_SET

}  // namespace valmor::net::http

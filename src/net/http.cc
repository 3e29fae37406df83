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
#include "net/http_trace.h"
#include "net/no_proxy.h"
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
  bool gzip = false;
  // A final head (not 1xx) arrived: from then on a failure is one of
  // reading the body.
  bool head_done = false;
  // The final answer is gzip-compressed; decompressed as it arrives.
  std::unique_ptr<GunzipStream> gunzip;
  // Why the body could not be taken in, when the fault lies in its bytes.
  base::Error body_error;
  // The request's body, its reader (which re-reads and checks the files
  // the body sends from) and how far it has been handed to libcurl; a
  // resend seeks back.
  const sys::Spool* upload = nullptr;
  std::optional<sys::Spool::Reader> reader;
  base::Offset upload_at = 0;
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
  if (origin != SEEK_SET || offset < 0 || static_cast<base::Offset>(offset) > t->upload->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload_at = static_cast<base::Offset>(offset);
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
    t->gzip = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t->code >= 200) {
      t->head_done = true;
      if (t->gzip) t->gunzip = std::make_unique<GunzipStream>();
    }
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

// Who took part in one request: the server, and the proxy if one was used.
struct Peers {
  std::string host;        // the server's host name
  std::string proxy_host;  // empty: direct
  bool proxy_tls = false;  // the proxy is reached over https
  // Where trusted certificates come from (Options after the lookup).
  const std::string* ca_file = nullptr;
  const std::string* ca_dir = nullptr;
};

// libcurl's own words (the detailed buffer when it says something, else the
// text of the code), with the kind of fault and the peer it concerns.
base::Error CurlError(CURL* e, CURLcode code, const char* detail, const Peers& peers) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // Said plainly, because behind a TLS-intercepting proxy this is the
    // line someone has to act on.
    text = "TLS certificate check failed: " + text;
  }
  // The proxy's answer to CONNECT; 0 when no tunnel was asked for or none
  // was answered: a fault then lies with the proxy if one was used.
  long tunnel = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  const bool at_proxy = !peers.proxy_host.empty() && tunnel == 0;
  Fault fault = Fault::kOther;
  bool proxy_fault = at_proxy;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      fault = Fault::kResolveHost;
      proxy_fault = false;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      fault = Fault::kResolveProxy;
      proxy_fault = true;
      break;
    case CURLE_COULDNT_CONNECT:
      fault = Fault::kRefused;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      fault = Fault::kTLSHandshake;
      proxy_fault = at_proxy && peers.proxy_tls;
      break;
    // Nothing, a reset, or bytes that are no HTTP (a TLS alert, say).
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      fault = Fault::kNoAnswer;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      fault = Fault::kCertificate;
      proxy_fault = at_proxy && peers.proxy_tls;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      fault = Fault::kTimeout;
      break;
    default:
      break;
  }
  if (tunnel == 407) {
    fault = Fault::kProxyAuth;
    proxy_fault = true;
  } else if (tunnel != 0 && tunnel != 200 && fault == Fault::kRefused) {
    fault = Fault::kOther;  // the proxy answered, and refused the tunnel
  }
  auto record = std::make_shared<ExchangeError>(fault, std::move(text));
  record->at_proxy = proxy_fault;
  record->host = proxy_fault ? peers.proxy_host : peers.host;
  if (fault == Fault::kCertificate && peers.ca_file && peers.ca_dir) {
    record->ca_file = *peers.ca_file;
    record->ca_dir = *peers.ca_dir;
  }
  return base::Error(std::move(record));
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
  // Redirects are followed by Post, which decides where the token goes
  // and never turns the POST into a GET.
  VALMOR_SET(s, CURLOPT_FOLLOWLOCATION, 0L);
  // Any scheme the build has, the proxy chooses: Basic, Digest, NTLM,
  // Negotiate.
  VALMOR_SET(s, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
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
  // Which request goes direct is decided by Post (no_proxy.h), the same
  // on every build; libcurl is told only the proxy, or none.
  VALMOR_SET(s, CURLOPT_NOPROXY, "");
  return s.error();
}

// The port a URL names, or its scheme's.
int PortOf(const text::url::URL& u) {
  const std::string& host = u.host;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
      colon + 1 < host.size()) {
    int port = 0;
    for (size_t i = colon + 1; i < host.size() && port <= 65535; i++) {
      if (!base::ascii::IsDigit(host[i])) return 0;
      port = port * 10 + (host[i] - '0');
    }
    return port;
  }
  return u.scheme == "https" ? 443 : 80;
}

// The proxy for a request to u: its scheme's, unless no_proxy sends the
// request direct; "" means none.
std::string ProxyFor(const Options& o, const text::url::URL& u) {
  const std::string& proxy = u.scheme == "https" ? o.https_proxy : o.http_proxy;
  if (proxy.empty() || NoProxyMatches(o.no_proxy, u.Hostname(), PortOf(u))) return std::string();
  return proxy;
}

// The host name of a proxy setting, which may go without a scheme.
std::string ProxyHost(const std::string& proxy) {
  if (proxy.empty()) return std::string();
  const bool schemed = proxy.find("://") != std::string::npos;
  base::Result<text::url::URL> u = text::url::Parse(schemed ? proxy : "http://" + proxy);
  return u ? u->Hostname() : std::string();
}

// A proxy setting with its password masked; one without a scheme is shown
// without one.
std::string RedactedProxy(const std::string& proxy) {
  if (proxy.find("://") != std::string::npos) return text::url::Redacted(proxy);
  const std::string shown = text::url::Redacted("http://" + proxy);
  return shown.starts_with("http://") ? shown.substr(7) : shown;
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
bool NeedsTLS(const Options& o, const text::url::URL& u) {
  return u.scheme == "https" || base::ascii::HasPrefixFold(ProxyFor(o, u), "https://");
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
  return !target || NeedsTLS(options_, *target) ? tls_error_ : base::Error();
}

std::string Client::ProxyFor(std::string_view request_url) const {
  base::Result<text::url::URL> target = text::url::Parse(request_url);
  return target ? http::ProxyFor(options_, *target) : std::string();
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
base::Error Outcome(const Transfer& t, CURLcode result, const char* detail, const Peers& peers) {
  if (t.upload_error) return base::Errorf("reading the body: %w", t.upload_error);
  if (t.body_error) return t.body_error;
  // Read up to the cap: complete as far as anyone will look.
  if (result == CURLE_WRITE_ERROR && t.capped) return base::Error();
  if (result != CURLE_OK) return CurlError(t.easy, result, detail, peers);
  if (t.gunzip) return t.gunzip->Finish();
  return base::Error();
}

constexpr int kMaxRedirects = 10;

bool IsAuthorization(const Header& h) { return base::ascii::EqualFold(h.name, "Authorization"); }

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

  base::MutexLock lock(mu_);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(base::NewError("cannot set up libcurl"));
  CURL* e = easy.get();
  const std::unique_ptr<curl_slist, SlistDeleter> headers = HeaderList(request.headers);
  std::vector<Header> without_auth = request.headers;
  std::erase_if(without_auth, IsAuthorization);
  const std::unique_ptr<curl_slist, SlistDeleter> headers_without_auth = HeaderList(without_auth);
  const sys::Spool in_place = sys::Spool::Over(request.body);
  Transfer t;
  t.easy = e;
  t.max_body = request.max_body;
  t.upload = request.spool ? request.spool : &in_place;
  t.reader.emplace(*t.upload);
  char detail[CURL_ERROR_SIZE] = {0};

  if (base::Error err = Configure(e, options_)) return fail(err);
  Setter s(e);
  VALMOR_SET(s, CURLOPT_ERRORBUFFER, detail);
  VALMOR_SET(s, CURLOPT_POST, 1L);
  VALMOR_SET(s, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload->size()));
  VALMOR_SET(s, CURLOPT_READFUNCTION, OnUpload);
  VALMOR_SET(s, CURLOPT_READDATA, &t);
  VALMOR_SET(s, CURLOPT_SEEKFUNCTION, OnSeek);
  VALMOR_SET(s, CURLOPT_SEEKDATA, &t);
  VALMOR_SET(s, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize(t.upload->size()));
  VALMOR_SET(s, CURLOPT_WRITEDATA, &t);
  VALMOR_SET(s, CURLOPT_HEADERDATA, &t);
  if (s.error()) return fail(s.error());
  std::optional<internal::Tracer> tracer;
  if (options_.trace) {
    tracer.emplace(
        internal::Tracer{options_.trace, {}, options_.trace_every, {}, {}, 0, nullptr, false});
    for (const Header& h : request.headers) {
      if (!IsAuthorization(h) && !base::ascii::EqualFold(h.name, "Proxy-Authorization")) continue;
      // The credentials, without their scheme; the whole value if it has none.
      const size_t space = h.value.find(' ');
      tracer->secrets.push_back(space == std::string::npos ? h.value : h.value.substr(space + 1));
    }
    tracer->Attach(e);
  }

  // The token goes to the host the caller named, over whatever scheme and
  // port it is moved to there; to another host it is not sent.
  const std::string first_host = target->Hostname();
  std::string url = request.url;
  text::url::URL at = *target;
  std::string withheld_from;
  for (int redirects = 0;; redirects++) {
    const bool same_host = base::ascii::EqualFold(at.Hostname(), first_host);
    withheld_from = same_host ? std::string() : at.Hostname();
    const std::string proxy = http::ProxyFor(options_, at);
    const Peers peers{at.Hostname(), ProxyHost(proxy),
                      base::ascii::HasPrefixFold(proxy, "https://"), &options_.ca_file,
                      &options_.ca_dir};
    VALMOR_SET(s, CURLOPT_URL, url.c_str());
    VALMOR_SET(s, CURLOPT_PROXY, proxy.c_str());
    VALMOR_SET(s, CURLOPT_HTTPHEADER, same_host ? headers.get() : headers_without_auth.get());
    if (s.error()) return fail(s.error());
    t.body.clear();
    t.capped = false;
    t.code = 0;
    t.gzip = false;
    t.head_done = false;
    t.gunzip.reset();
    t.body_error = base::Error();
    t.upload_at = 0;
    detail[0] = '\0';

    if (tracer) {
      (*tracer)(base::Sprintf("POST %s", text::url::Redacted(url)));
      (*tracer)(proxy.empty() ? std::string("прокси: нет, напрямую")
                              : "прокси: " + RedactedProxy(proxy));
      tracer->Start();
    }
    CURLcode result = CURLE_OK;
    base::Error err = Run(ctx, static_cast<CURLM*>(multi_), e, result);
    if (tracer) tracer->Summary(e);
    if (!err) err = Outcome(t, result, detail, peers);
    if (err && result == CURLE_PEER_FAILED_VERIFICATION && !no_ca_hint_.empty()) {
      err = base::NewError(err.Text() + "; " + no_ca_hint_, err);
    }
    // Before the answer's head, a failure is the exchange's; after it, the
    // answer stands and only its body is in doubt. A request that could not
    // be sent whole fails whatever answered it.
    if (err && (!t.head_done || t.upload_error)) return fail(err);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    const bool resend = status == 307 || status == 308;
    if (resend && location != nullptr) {
      if (redirects == kMaxRedirects) {
        return fail(base::Errorf("Maximum (%d) redirects followed", kMaxRedirects));
      }
      base::Result<text::url::URL> next = text::url::Parse(location);
      if (!next) return fail(next.error());
      if (next->scheme != "http" && next->scheme != "https") {
        return fail(base::Errorf("redirect to unsupported protocol scheme %q", next->scheme));
      }
      // The report would follow in clear text.
      if (at.scheme == "https" && next->scheme == "http") {
        return fail(base::NewError("redirect from https to http refused"));
      }
      if (tls_error_ && NeedsTLS(options_, *next)) return fail(tls_error_);
      url = location;
      at = std::move(*next);
      continue;
    }

    Response response;
    response.status = status;
    response.body = std::move(t.body);
    response.body_error = err;
    if (location != nullptr && (status == 301 || status == 302 || status == 303)) {
      response.location = location;
    }
    response.withheld_from = std::move(withheld_from);
    return response;
  }
}

#undef VALMOR_SET

}  // namespace valmor::net::http

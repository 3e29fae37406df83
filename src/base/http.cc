#include "base/http.h"

#include <curl/curl.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "base/ca_bundle.h"
#include "base/format.h"
#include "base/url.h"

namespace valmor::base::http {

namespace {

// What the callbacks learn while one transfer runs.
struct Transfer {
  std::string body;
  size_t max_body = SIZE_MAX;
  bool capped = false;
  // Status of the head being read, and whether it named a Location.
  long code = 0;
  bool location = false;
  // A final head (not 1xx, not a redirect that will be followed) arrived:
  // from then on a failure is one of reading the body.
  bool head_done = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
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

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    long code = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size(); i++) {
      if (line[i] < '0' || line[i] > '9' || code > 999) break;
      code = code * 10 + (line[i] - '0');
    }
    t->code = code;
    t->location = false;
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect = t->code >= 300 && t->code < 400 && t->location;
    if (t->code >= 200 && !redirect) t->head_done = true;
  } else if (HasPrefixFold(line, "location:")) {
    t->location = true;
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
Error CurlError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // Said plainly, because behind a TLS-intercepting proxy this is the
    // line someone has to act on.
    text = "TLS certificate check failed: " + text;
  }
  return NewError(std::move(text));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long ToMillis(Duration d) {
  const int64_t ms = d.ns / Duration::kMillisecond + (d.ns % Duration::kMillisecond != 0 ? 1 : 0);
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

Options OptionsFromEnvironment(Duration timeout) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  Options o;
  o.timeout = timeout;
  o.ca_file = env("SSL_CERT_FILE");
  o.ca_dir = env("SSL_CERT_DIR");
  if (env("http_proxy").empty()) o.http_proxy = env("HTTP_PROXY");
  return o;
}

Client::Client(Options options) : options_(std::move(options)) {
  // A peer that closes while we write must give an error, not end the
  // process; libcurl cannot guard against this itself with NOSIGNAL set.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
}

Client::~Client() {
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_global_cleanup();
}

Result<Response> Client::Post(Context& ctx, const Request& request) {
  auto fail = [&](const Error& cause) { return Errorf("Post %q: %w", request.url, cause); };

  auto target = url::Parse(request.url);
  if (!target) return fail(target.error());
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(Errorf("unsupported protocol scheme %q", target->scheme));
  }
  if (target->host.empty()) return fail(NewError("no Host in request URL"));
  for (const Header& h : request.headers) {
    if (h.name.empty() || !ValidHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return fail(Errorf("invalid header field name %q", h.name));
    }
    // The value may be a credential: name the header, never show the value.
    if (!ValidHeaderText(h.value)) return fail(Errorf("invalid header field value for %q", h.name));
  }
  if (Error err = ctx.Err()) return fail(err);
  if (!multi_) return fail(NewError("cannot set up libcurl"));

  std::lock_guard<std::mutex> lock(mu_);
  auto* multi = static_cast<CURLM*>(multi_);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(NewError("cannot set up libcurl"));
  CURL* e = easy.get();

  curl_slist* raw_list = nullptr;
  for (const Header& h : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_list);

  Transfer t;
  t.max_body = request.max_body;
  char detail[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // 0: POST becomes GET after 301, 302 and 303; 307 and 308 keep it.
  curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (options_.timeout.ns > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ToMillis(options_.timeout));
  // Both halves set, empty ones to none, for the server and for an HTTPS
  // proxy: libcurl's compiled-in places (none in the static release) never
  // widen what is trusted, so every build trusts the same certificates.
  const ca_bundle::Location ca = ca_bundle::Resolve(options_.ca_file, options_.ca_dir);
  const char* ca_file = ca.file.empty() ? nullptr : ca.file.c_str();
  const char* ca_dir = ca.dir.empty() ? nullptr : ca.dir.c_str();
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_dir);
  if (target->scheme == "http" && !options_.http_proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, options_.http_proxy.c_str());
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return fail(NewError(curl_multi_strerror(mc)));
  }
  CURLcode result = CURLE_OK;
  Error canceled;
  Error multi_error;
  {
    // Wakes the poll below from the cancelling thread.
    Context::Hook wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (bool done = false; !done;) {
      if ((canceled = ctx.Err())) break;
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
        multi_error = NewError(curl_multi_strerror(mc));
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, e);

  Error err = canceled ? canceled : multi_error;
  if (!err && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.capped)) {
    err = CurlError(result, detail);
  }
  if (err && !t.head_done) return fail(err);

  Response response;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.body = std::move(t.body);
  response.body_error = err;
  return response;
}

}  // namespace valmor::base::http

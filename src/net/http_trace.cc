/*
 * Turns what libcurl reports about a transfer into short text lines for a trace callback. Attach
 * hooks OnDebug and OnProgress into a handle with the Tracer as their user pointer, so the Tracer
 * must stay alive and in place while that handle can call back. Debug text, headers and the TLS
 * line pass through operator(), which masks secrets; progress and summary lines go straight to
 * trace. Start sets the times and counts that OnProgress measures from, so it belongs before each
 * attempt, while Summary reads the handle's totals afterwards.
 */
#include "net/http_trace.h"

#include "base/ascii.h"
#include "base/format.h"
#include "net/tls_session.h"

namespace valmor::net::http::internal {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Each line of text, without its line end; empty lines left out.
void EachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimLineEnd(text.substr(0, end));
    if (!line.empty()) fn(line);
    // Without this break a last line with no newline would loop forever: npos + 1 wraps to 0, so
    // nothing would be removed.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The data is not null-terminated, hence the explicit size. Outgoing headers arrive as one block,
// and MaskCredentials can take a value to run to the end of its input, so the block is split into
// lines first.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const auto* t = static_cast<const Tracer*>(user);
  const std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      EachLine(text, [t](std::string_view line) { (*t)("* " + std::string(line)); });
      break;
    case CURLINFO_HEADER_OUT:
      EachLine(text, [t](std::string_view line) { (*t)("> " + std::string(line)); });
      break;
    case CURLINFO_HEADER_IN:
      EachLine(text, [t](std::string_view line) { (*t)("< " + std::string(line)); });
      break;
    default:  // the bodies, and the TLS records that carry them
      break;
  }
  return 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t up_total, curl_off_t up_now) {
  auto* t = static_cast<Tracer*>(user);
  // Asked while the transfer runs: once it is over, libcurl may no longer
  // tell its session.
  if (!t->tls_told && t->easy != nullptr) {
    // An empty session leaves tls_told false, so the next call asks again. This stands before the
    // interval check so that the line does not wait for a progress slot.
    if (const std::string session = TlsSession(t->easy); !session.empty()) {
      (*t)("TLS: " + session);
      t->tls_told = true;
    }
  }
  const Clock::time_point now = Clock::now();
  if (now - t->last < std::chrono::nanoseconds(t->every.ns)) return 0;
  const base::Duration since{std::chrono::nanoseconds(now - t->last).count()};
  // With no upload total nothing is printed, yet the window below still moves on.
  if (up_total > 0 && up_now < up_total) {
    t->trace(ProgressLine(up_now, up_total, since, up_now - t->last_sent));
  } else if (up_total > 0) {
    const base::Duration waited{std::chrono::nanoseconds(now - t->started).count()};
    t->trace(base::Sprintf(
        "тело отправлено целиком (%d байт), ждём ответа; с начала попытки %s",
        static_cast<int64_t>(up_total),
        base::Duration{waited.ns / base::Duration::kMillisecond * base::Duration::kMillisecond}
            .String()));
  }
  t->last = now;
  t->last_sent = up_now;
  // Any other value would make libcurl abort the transfer.
  return 0;
}

// A phase's time from libcurl's microseconds: to the millisecond, or in
// microseconds below one; "—" for a phase that did not happen.
std::string Millis(curl_off_t us) {
  if (us <= 0) return "—";
  if (us < 1000) return base::Sprintf("%dµs", static_cast<int64_t>(us));
  return base::Duration{static_cast<int64_t>(us / 1000) * base::Duration::kMillisecond}.String();
}

curl_off_t TimeOf(CURL* e, CURLINFO info) {
  curl_off_t v = 0;
  // A failed query becomes 0, which Millis shows as a dash.
  if (curl_easy_getinfo(e, info, &v) != CURLE_OK) return 0;
  return v;
}

// The value of a "Name:value" field of libcurl's certificate list.
std::string_view Field(std::string_view entry, std::string_view name) {
  // The colon must follow the name directly, so a longer name with the same beginning does not
  // match. The result points into entry.
  if (!base::ascii::HasPrefixFold(entry, name) || entry.size() <= name.size() ||
      entry[name.size()] != ':') {
    return {};
  }
  return entry.substr(name.size() + 1);
}

}  // namespace

// Keeps the scheme and hides the rest: "[authorization: Bearer abc]" becomes "[authorization:
// Bearer …]", and a value without a space is hidden whole. Each position is tried, so
// "proxy-authorization:" is caught as well.
std::string MaskCredentials(std::string_view line) {
  constexpr std::string_view kName = "authorization:";
  std::string out;
  size_t done = 0;
  for (size_t at = 0; at + kName.size() <= line.size(); at++) {
    if (!base::ascii::HasPrefixFold(line.substr(at), kName)) continue;
    size_t from = at + kName.size();
    out += line.substr(done, from - done);
    out += ' ';
    while (from < line.size() && line[from] == ' ') from++;
    // The value runs to the line's end, or to the "]" that closes it.
    size_t end = line.find(']', from);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view value = line.substr(from, end - from);
    const size_t space = value.find(' ');
    if (space != std::string_view::npos) out += std::string(value.substr(0, space)) + " ";
    out += "…";
    done = end;
    // The loop's at++ then resumes exactly at end, the first character not yet copied.
    at = end > 0 ? end - 1 : 0;
  }
  out += line.substr(done);
  return out;
}

// For 1572864 of 6291456 bytes, with 1048576 sent in the last 2000 ms, this gives 25% and 512
// KiB/s. A zero total or a span under a millisecond yields 0 instead of a division by zero.
std::string ProgressLine(int64_t sent, int64_t total, base::Duration since, int64_t sent_since) {
  const int64_t ms = since.ns / base::Duration::kMillisecond;
  const int64_t rate = ms > 0 ? sent_since * 1000 / ms : 0;
  const int64_t percent = total > 0 ? sent * 100 / total : 0;
  return base::Sprintf("отправлено %d из %d байт (%d%%), %d КиБ/с", sent, total, percent,
                       rate / 1024);
}

void Tracer::Attach(CURL* e) {
  easy = e;
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  // libcurl calls the debug function only in verbose mode, and the progress function only with
  // NOPROGRESS at 0. CERTINFO makes it keep the certificate fields that Summary prints.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

void Tracer::operator()(std::string_view line) const {
  std::string shown = MaskCredentials(line);
  for (const std::string& secret : secrets) {
    // An empty string is found at every position, so the loop below would never end.
    if (secret.empty()) continue;
    // The mark takes three bytes in UTF-8, so the search resumes just after it.
    for (size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 3)) {
      shown.replace(at, secret.size(), "…");
    }
  }
  trace(shown);
}

void Tracer::Start() {
  // Setting last to now delays the first progress line by a full interval.
  started = last = Clock::now();
  last_sent = 0;
  tls_told = false;
}

void Tracer::Summary(CURL* e) const {
  const char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  // The address is empty when no connection was made.
  if (ip != nullptr && ip[0] != '\0') {
    trace(
        base::Sprintf("адрес соединения: %s порт %d", std::string(ip), static_cast<int64_t>(port)));
  }
  curl_certinfo* certs = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &certs) == CURLE_OK && certs != nullptr &&
      certs->num_of_certs > 0) {
    std::string subject, issuer, expires;
    // Entry 0 is the server's own certificate, ahead of its issuers. The list belongs to libcurl
    // and is not freed here.
    for (curl_slist* f = certs->certinfo[0]; f != nullptr; f = f->next) {
      const std::string_view entry = f->data;
      if (auto v = Field(entry, "Subject"); !v.empty()) subject = v;
      if (auto v = Field(entry, "Issuer"); !v.empty()) issuer = v;
      if (auto v = Field(entry, "Expire date"); !v.empty()) expires = v;
    }
    trace(base::Sprintf("сертификат сервера: subject %s; issuer %s; действует до %s", subject,
                        issuer, expires));
  }
  curl_off_t up = 0, down = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
  trace(base::Sprintf("байт отправлено %d, получено %d", static_cast<int64_t>(up),
                      static_cast<int64_t>(down)));
  // libcurl counts each of these times from the start of the transfer, so they are running totals
  // and must not be added up. Without TLS its figure is 0 and prints as a dash.
  trace(base::Sprintf(
      "время: имя %s · соединение %s · TLS %s · первый байт ответа %s · всего %s",
      Millis(TimeOf(e, CURLINFO_NAMELOOKUP_TIME_T)), Millis(TimeOf(e, CURLINFO_CONNECT_TIME_T)),
      Millis(TimeOf(e, CURLINFO_APPCONNECT_TIME_T)),
      Millis(TimeOf(e, CURLINFO_STARTTRANSFER_TIME_T)), Millis(TimeOf(e, CURLINFO_TOTAL_TIME_T))));
}

}  // namespace valmor::net::http::internal

#include "app/dry_run.h"

#include "app/output.h"
#include "app/report_error.h"
#include "base/format.h"
#include "base/sha256.h"
#include "build_settings.h"
#include "sys/save_file.h"
#include "text/json.h"
#include "text/url.h"

namespace valmor::app {

std::string maskedAuthorization(std::string_view value) {
  const std::string_view prefix = settings::kIngestTokenPrefix;
  std::string masked = "Bearer ";
  // Only a token of the right form gets here; anything else shows nothing
  // of itself.
  if (value.starts_with(masked) && value.substr(masked.size()).starts_with(prefix)) {
    masked += prefix;
  }
  return masked + "…";
}

namespace {

struct Digest {
  std::string sha256;
  base::Error error;
};

// The body's SHA-256, read once, and saved to path on the way when one is
// given.
Digest digestBody(const sys::Spool& body, const std::string& path) {
  base::Sha256 hash;
  auto seen = [&hash](std::string_view piece) { hash.Update(piece); };
  base::Error err = path.empty() ? sys::ReadSpool(body, seen) : sys::SaveSpool(path, body, seen);
  if (err) return {std::string(), err};
  return {hash.HexDigest(), base::Error()};
}

std::string jsonRequest(const std::string& url, const std::vector<net::http::Header>& headers,
                        bool token, const std::string& proxy, const report::Body& body,
                        std::string_view content_type, const std::string& sha256,
                        const std::string& body_out) {
  using text::json::Quote;
  std::string json =
      "{\"dryRun\":true,\"method\":\"POST\",\"url\":" + Quote(url) + ",\"headers\":[";
  for (size_t i = 0; i < headers.size(); i++) {
    if (i > 0) json += ',';
    json += "{\"name\":" + Quote(headers[i].name) + ",\"value\":" + Quote(headers[i].value) + "}";
  }
  json += "],\"token\":";
  json += token ? "true" : "false";
  json += ",\"proxy\":" + (proxy.empty() ? std::string("null") : Quote(proxy));
  json += ",\"body\":{\"format\":" + Quote(body.Format.str()) +
          ",\"contentType\":" + Quote(content_type) +
          ",\"size\":" + std::to_string(body.Bytes.size()) + ",\"sha256\":" + Quote(sha256) +
          ",\"files\":" + std::to_string(body.Files.size()) +
          ",\"results\":" + std::to_string(body.Results);
  if (!body_out.empty()) json += ",\"savedTo\":" + Quote(body_out);
  json += "}}";
  return json;
}

}  // namespace

ExitCode dryRun(const options& opts, const client::Client& c, const report::Body& body,
                const client::RunMeta& meta, std::ostream& out, std::ostream& err,
                const OutsideText& outside) {
  base::Result<std::string> url = c.Endpoint(body.Format.str(), meta);
  if (!url) return reportError(url.error(), err, outside);
  const std::string content_type(body.Format.ContentType());
  std::vector<net::http::Header> headers = c.Headers(content_type);
  const bool token = !c.Token.empty();
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->name != "Authorization") {
      ++it;
    } else if (token) {
      it->value = maskedAuthorization(it->value);
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  headers.push_back({"Content-Length", std::to_string(body.Bytes.size())});

  const Digest digest = digestBody(body.Bytes, opts.bodyOut);
  if (digest.error) {
    writeLine(err, base::Sprintf("ошибка: %s", outside(digest.error.Text())));
    return ExitCode::kRefused;
  }
  const std::string shown_url = text::url::Redacted(*url);
  const std::string proxy = c.HTTP ? c.HTTP->ProxyFor(*url) : std::string();
  if (opts.jsonOut) {
    writeLine(out, jsonRequest(shown_url, headers, token, outside(proxy), body, content_type,
                               digest.sha256, opts.bodyOut));
  }
  // The request in words: on stdout, where the answer's lines would be; on
  // stderr under -json, and not at all under -json -quiet, as the run's URL.
  if (opts.jsonOut && opts.quiet) return ExitCode::kOK;
  std::string text = "пробный прогон: запрос не отправлен — он был бы таким\n";
  text += base::Sprintf("  POST %s\n", outside(shown_url));
  text += proxy.empty() ? std::string("  прокси: нет, напрямую\n")
                        : base::Sprintf("  прокси: %s\n", outside(proxy));
  for (const net::http::Header& h : headers) {
    text += base::Sprintf("  %s: %s\n", h.name, outside(h.value));
  }
  if (!token) text += "  (без Authorization: VALMOR_TOKEN не задан, для отправки он нужен)\n";
  text += base::Sprintf("  тело: %s, %d байт, sha256 %s\n", content_type, body.Bytes.size(),
                        digest.sha256);
  if (!opts.bodyOut.empty())
    text += base::Sprintf("  тело сохранено в %s\n", outside(opts.bodyOut));
  writeText(opts.jsonOut ? err : out, text);
  return ExitCode::kOK;
}

}  // namespace valmor::app

#include <utility>

#include "base/format.h"
#include "client/internal.h"
#include "text/url.h"

namespace valmor::client {

base::Result<std::shared_ptr<const Response>> judgeAnswer(int64_t status, std::string body) {
  auto api = std::make_shared<APIError>();
  api->Status = status;
  if (status == 200 || status == 201) {
    auto decoded = decodeResponse(body);
    if (decoded && !decoded->RunID.empty()) {
      decoded->Raw = std::move(body);
      return std::shared_ptr<const Response>(std::make_shared<Response>(std::move(*decoded)));
    }
    // Why the body missed the contract is dropped: the address is the
    // likelier fault than the service.
    api->Message = std::string(kContractMessage);
  } else {
    decodeEnvelope(body, *api);
  }
  api->Body = std::move(body);
  return base::Error(api);
}

base::Error moved(int64_t status, std::string_view location, std::string body) {
  auto api = std::make_shared<APIError>();
  api->Status = status;
  api->Message = base::Sprintf(
      "сервис переехал: %s — отчёт туда не отправлен; задайте новый адрес в VALMOR_URL или -url",
      text::url::Redacted(location));
  api->Body = std::move(body);
  return base::Error(api);
}

base::Error withheld(std::string_view host, std::string body) {
  auto api = std::make_shared<APIError>();
  api->Status = 401;
  api->Message = base::Sprintf(
      "сервис перенаправил запрос на другой хост %s, и токен туда не отправлен — он уходит только "
      "хосту из адреса API; если этому хосту можно доверять, задайте его адрес в VALMOR_URL или "
      "-url",
      host);
  api->Body = std::move(body);
  return base::Error(api);
}

std::vector<net::http::Header> Client::Headers(std::string_view contentType) const {
  std::vector<net::http::Header> headers = {
      {"Content-Type", std::string(contentType)},
      {"Accept", "application/json"},
      {"Authorization", "Bearer " + Token},
  };
  if (!UserAgent.empty()) headers.push_back({"User-Agent", UserAgent});
  return headers;
}

base::Result<std::shared_ptr<const Response>> once(const Client& c, base::Context& ctx,
                                                   net::http::Client& http, const std::string& url,
                                                   std::string_view contentType,
                                                   const sys::Spool& body) {
  net::http::Request req;
  req.url = url;
  req.spool = &body;
  req.max_body = kMaxAnswer;
  req.headers = c.Headers(contentType);

  auto resp = http.Post(ctx, req);
  if (!resp) return resp.error();
  if (resp->body_error) return base::Errorf("чтение ответа: %w", resp->body_error);
  if (!resp->location.empty()) return moved(resp->status, resp->location, std::move(resp->body));
  if (resp->status == 401 && !resp->withheld_from.empty()) {
    return withheld(resp->withheld_from, std::move(resp->body));
  }
  return judgeAnswer(resp->status, std::move(resp->body));
}

}  // namespace valmor::client

#include <utility>

#include "base/format.h"
#include "client/internal.h"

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

base::Result<std::shared_ptr<const Response>> once(const Client& c, base::Context& ctx,
                                                   net::http::Client& http, const std::string& url,
                                                   std::string_view contentType,
                                                   const sys::Spool& body) {
  net::http::Request req;
  req.url = url;
  req.spool = &body;
  req.max_body = kMaxAnswer;
  req.headers = {
      {"Content-Type", std::string(contentType)},
      {"Accept", "application/json"},
      {"Authorization", "Bearer " + c.Token},
  };
  if (!c.UserAgent.empty()) req.headers.push_back({"User-Agent", c.UserAgent});

  auto resp = http.Post(ctx, req);
  if (!resp) return resp.error();
  if (resp->body_error) return base::Errorf("чтение ответа: %w", resp->body_error);
  return judgeAnswer(resp->status, std::move(resp->body));
}

}  // namespace valmor::client

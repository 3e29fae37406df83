#include <utility>

#include "base/format.h"
#include "client/internal.h"

namespace valmor::client {

base::Result<std::shared_ptr<const Response>> once(const Client& c, base::Context& ctx,
                                                   base::http::Client& http, const std::string& url,
                                                   std::string_view contentType,
                                                   std::string_view body) {
  base::http::Request req;
  req.url = url;
  req.body = body;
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

  auto api = std::make_shared<APIError>();
  api->Status = resp->status;
  if (resp->status == 200 || resp->status == 201) {
    auto decoded = decodeResponse(resp->body);
    if (decoded && !decoded->RunID.empty()) {
      decoded->Raw = std::move(resp->body);
      return std::shared_ptr<const Response>(std::make_shared<Response>(std::move(*decoded)));
    }
    api->Message = std::string(kContractMessage);
    api->Body = std::move(resp->body);
    return base::Error(api);
  }
  decodeEnvelope(resp->body, *api);
  api->Body = std::move(resp->body);
  return base::Error(api);
}

}  // namespace valmor::client

// Any answer body, under an accepting and an error status, must give either
// a Response in the contract or an APIError that keeps the body whole, and
// an error text of bounded length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unicode.h"
#include "client/internal.h"

namespace {

using namespace valmor;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckAccepted(std::string_view text) {
  auto r = client::judgeAnswer(200, std::string(text));
  if (r.ok()) {
    Check(!(*r)->RunID.empty());
    Check((*r)->Raw == text);
    Check(client::decodeResponse(text).ok());
    return;
  }
  const auto* api = dynamic_cast<const client::APIError*>(r.error().record());
  Check(api != nullptr);
  Check(api->Status == 200 && api->Body == text && api->Code.empty() && api->Details.empty());
  Check(api->Message == client::kContractMessage);
  Check(r.error().Text() == "HTTP 200: " + std::string(client::kContractMessage));
  Check(!client::retriable(r.error()));
}

void CheckRefused(std::string_view text) {
  auto r = client::judgeAnswer(400, std::string(text));
  Check(!r.ok());
  const auto* api = dynamic_cast<const client::APIError*>(r.error().record());
  Check(api != nullptr);
  Check(api->Status == 400 && api->Body == text);
  client::APIError envelope;
  Check(client::decodeEnvelope(text, envelope) == !api->Code.empty());
  if (api->Code.empty()) {
    Check(api->Message.empty() && api->Details.empty());
    // "HTTP 400: ", at most 200 bytes of body and "…".
    Check(r.error().Text().size() <= 10 + 200 + 3);
    if (valmor::base::TrimSpace(text).empty()) Check(r.error().Text() == "HTTP 400 без тела");
  } else {
    Check(api->Details.empty() || text.find(api->Details) != std::string_view::npos);
  }
  Check(!client::retriable(r.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAccepted(text);
  CheckRefused(text);
  return 0;
}

#include "base/format.h"
#include "base/unicode.h"
#include "client/client.h"

namespace valmor::client {

namespace {

// How much of a body an error line shows.
constexpr size_t kBodyShown = 200;

}  // namespace

std::string APIError::Text() const {
  if (!Code.empty()) return base::Sprintf("HTTP %d %s: %s", Status, Code, Message);
  if (!Message.empty()) return base::Sprintf("HTTP %d: %s", Status, Message);
  std::string shown(base::TrimSpace(Body));
  if (shown.empty()) return base::Sprintf("HTTP %d без тела", Status);
  // The cut counts bytes and may split a character: the line only has to
  // hint at what came back.
  if (shown.size() > kBodyShown) shown = shown.substr(0, kBodyShown) + "…";
  return base::Sprintf("HTTP %d: %s", Status, shown);
}

std::string TransportError::Text() const {
  return base::Sprintf("отчёт не отправлен после %d попыт(ок): %v", Attempts, Err);
}

}  // namespace valmor::client

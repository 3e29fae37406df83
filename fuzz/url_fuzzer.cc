// Parsing any text either fails or gives a URL whose text parses again to
// the same text; Endpoint either fails with its own prefix or gives a URL
// that carries the run's name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/client.h"
#include "text/url.h"

namespace {

using namespace valmor;

void Check(bool ok) {
  if (!ok) std::abort();
}

// URLs whose written form cannot read back the same, left out of the round
// trip: an IPv6 zone ("%25eth0") with bytes outside ASCII is written
// escaped, a form zones may not take; and a path that starts with "//"
// without a host reads back as a host.
bool Ambiguous(const text::url::URL& u) {
  if (u.host.find('%') != std::string::npos) return true;
  return u.scheme.empty() && u.host.empty() && !u.has_user && u.path.rfind("//", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = text::url::Parse(text); u.ok() && !Ambiguous(*u)) {
    const std::string once = u->String();
    auto again = text::url::Parse(once);
    Check(again.ok());
    Check(again->String() == once);
  }

  // The input is a base URL, then a line break, then the run's name.
  const size_t nl = text.find('\n');
  client::Client c;
  c.BaseURL = std::string(text.substr(0, nl));
  client::RunMeta meta;
  meta.Name = nl == std::string_view::npos ? "" : std::string(text.substr(nl + 1));
  meta.CIRunID = "77";
  meta.Attempt = 2;
  auto endpoint = c.Endpoint("junit", meta);
  if (!endpoint.ok()) {
    Check(endpoint.error().Text().rfind("адрес API ", 0) == 0);
    return 0;
  }
  auto parsed = text::url::Parse(*endpoint);
  if (!parsed.ok()) {
    auto joined = text::url::Parse(c.BaseURL + "/ingest/v1/junit");
    Check(joined.ok() && Ambiguous(*joined));
    return 0;
  }
  const text::url::Values query = parsed->Query();
  auto name = query.find("name");
  Check(name != query.end() && name->second.size() == 1 && name->second[0] == meta.Name);
  auto attempt = query.find("attempt");
  Check(attempt != query.end() && attempt->second.size() == 1 && attempt->second[0] == "2");
  return 0;
}

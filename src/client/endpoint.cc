/*
 * Builds the upload URL by joining the trimmed base, the ingest path and the format as text,
 * parsing the result, and rewriting its query from the run's metadata.
 */
#include <string>

#include "base/format.h"
#include "client/client.h"
#include "text/url.h"

namespace valmor::client {

base::Result<std::string> Client::Endpoint(std::string_view format, const RunMeta& meta) const {
  std::string_view base_url = BaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string joined(base_url);
  joined += "/ingest/v1/";
  joined += format;

  auto u = text::url::Parse(joined);
  if (!u) return base::Errorf("адрес API %q: %w", text::url::Redacted(BaseURL), u.error());

  // A query of the base URL stays; the run's keys replace any it had.
  text::url::Values query = u->Query();
  // Set even when empty, unlike the optional keys below.
  query["name"] = {meta.Name};
  if (!meta.Environment.empty()) query["environment"] = {meta.Environment};
  if (!meta.Platform.empty()) query["platform"] = {meta.Platform};
  if (!meta.Build.empty()) query["build"] = {meta.Build};
  if (!meta.CIRunID.empty()) {
    query["ciRunId"] = {meta.CIRunID};
    // An attempt only completes a run id, so without one it is dropped.
    if (meta.Attempt > 0) query["attempt"] = {std::to_string(meta.Attempt)};
  }
  u->raw_query = text::url::Encode(query);
  return u->String();
}

}  // namespace valmor::client

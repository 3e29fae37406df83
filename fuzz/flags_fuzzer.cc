// The upload command's parse phase over any argument list: it must never
// crash, the paths it returns are the tail of the arguments, and a failure
// always ends with the usage.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }

  std::ostringstream err;
  valmor::base::Result<valmor::app::ParsedUpload> parsed = valmor::app::parseUpload(args, err);
  if (parsed) {
    Check(err.str().empty());
    const std::vector<std::string>& paths = parsed->paths;
    Check(paths.size() <= args.size());
    Check(std::equal(paths.begin(), paths.end(), args.end() - paths.size()));
    return 0;
  }

  std::ostringstream usage_only;
  auto fresh = valmor::app::parseUpload({}, usage_only);
  Check(fresh.ok());
  fresh->usage();
  Check(EndsWith(err.str(), usage_only.str()));
  return 0;
}

// ParseDuration on any text must not crash, and whatever it accepts must
// print as a text that parses back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  valmor::base::Result<valmor::base::Duration> parsed = valmor::base::ParseDuration(text);
  if (!parsed) return 0;
  std::string printed = parsed->String();
  valmor::base::Result<valmor::base::Duration> again = valmor::base::ParseDuration(printed);
  if (!again || again->ns != parsed->ns) std::abort();
  return 0;
}

#pragma once

// Windows-only parts of sys/fs that its tests reach.

#include <string>
#include <string_view>

namespace valmor::sys::fs::internal {

// The verbatim form ("\\?\C:\x", "\\?\UNC\host\share\x") of full, an
// absolute and normalised path; one already in the verbatim or the device
// form ("\\.\") as it is.
std::wstring Verbatim(std::wstring_view full);

}  // namespace valmor::sys::fs::internal

#pragma once

// Windows-only parts of sys/fs that its tests reach.

#include <cstddef>
#include <string>
#include <string_view>

namespace valmor::sys::fs::internal {

// The verbatim form ("\\?\C:\x", "\\?\UNC\host\share\x") of full, an
// absolute and normalised path; one already in the verbatim or the device
// form ("\\.\") as it is.
std::wstring Verbatim(std::wstring_view full);

// text (UTF-8) as UTF-16; false when it is not UTF-8.
bool Wide(const std::string& text, std::wstring& out);
// text as the system's calls take it (a long one in the verbatim form);
// false when it is not UTF-8.
bool SystemPath(const std::string& text, std::wstring& out);
// A name from the system in UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t size);
// The reason for a Win32 error code, in the words of the POSIX build.
std::string Reason(unsigned long code);

}  // namespace valmor::sys::fs::internal

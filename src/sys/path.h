#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace valmor::sys::path {

// Which platform's rules a lexical path operation follows. The Windows rules
// are kept as pure functions so they can be checked on any host.
enum class Style {
  kPosix,    // "/" separates; nothing else is special
  kWindows,  // "\\" and "/" both separate; "C:" and "\\host\share" are volume names
};

// The rules of the platform the tool is built for.
#ifdef _WIN32
inline constexpr Style kNative = Style::kWindows;
#else
inline constexpr Style kNative = Style::kPosix;
#endif

// The shortest path naming the same file by purely lexical processing:
// doubled separators and "." elements dropped, an element followed by ".."
// dropped with it, ".." at a root dropped, trailing separators dropped. A
// path that cleans to nothing becomes ".". Windows output uses "\\" and keeps
// the volume name.
std::string Clean(std::string_view path, Style style = kNative);

// The last element of path, trailing separators ignored (on Windows the
// volume name too). "" gives "."; a path of separators only gives a single
// separator.
std::string Base(std::string_view path, Style style = kNative);

// The non-empty elements joined with the separator and cleaned; "" when every
// element is empty.
std::string Join(std::initializer_list<std::string_view> elems, Style style = kNative);

}  // namespace valmor::sys::path

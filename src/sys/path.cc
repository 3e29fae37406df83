#include "sys/path.h"

#include <algorithm>

namespace valmor::sys::path {

namespace {

bool IsSeparator(char c, Style style) {
  return c == '/' || (style == Style::kWindows && c == '\\');
}

char Separator(Style style) { return style == Style::kWindows ? '\\' : '/'; }

std::string FromSlash(std::string s, Style style) {
  if (style == Style::kWindows) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Cleans the part of a path after its volume name.
std::string CleanRest(std::string_view path, Style style) {
  const char sep = Separator(style);
  const bool rooted = IsSeparator(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) is a prefix that ".." may not back into: the root, or
  // leading ".." elements of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r], style)) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1], style))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsSeparator(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w], style)) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !IsSeparator(path[r], style); r++) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

// The length of the leading volume name ("C:", "\\host\share"); always 0 for
// POSIX.
size_t VolumeNameLength(std::string_view path, Style style) {
  if (style != Style::kWindows || path.size() < 2) return 0;
  const char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // A network share: two separators, a host, one separator, a share name.
  const size_t l = path.size();
  if (l >= 5 && IsSeparator(path[0], style) && IsSeparator(path[1], style) &&
      !IsSeparator(path[2], style) && path[2] != '.') {
    for (size_t n = 3; n < l - 1; n++) {
      if (!IsSeparator(path[n], style)) continue;
      n++;
      if (IsSeparator(path[n], style) || path[n] == '.') return 0;
      while (n < l && !IsSeparator(path[n], style)) n++;
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string Clean(std::string_view path, Style style) {
  const size_t vol = VolumeNameLength(path, style);
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 1 && IsSeparator(path[0], style) && IsSeparator(path[1], style)) {
      return FromSlash(std::string(path), style);  // a bare share name
    }
    return std::string(path) + ".";
  }
  std::string out = CleanRest(rest, style);
  if (style == Style::kWindows && vol == 0 && out != rest) {
    // Cleaning must not turn a relative path into one with a volume
    // ("a/../c:" is not "c:") or into a device path.
    const size_t first_sep = out.find_first_of("\\/");
    if (out.substr(0, first_sep).find(':') != std::string::npos) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && IsSeparator(out[0], style) && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return FromSlash(std::string(path.substr(0, vol)) + out, style);
}

std::string Base(std::string_view path, Style style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) i--;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Join(std::initializer_list<std::string_view> elems, Style style) {
  std::string joined;
  if (style == Style::kPosix) {
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += e;
    }
    return joined.empty() ? joined : Clean(joined, style);
  }
  // Windows: never make a share name out of elements that were not one, and
  // keep "C:" + "f" relative to the drive's current directory.
  char last = 0;
  for (std::string_view e : elems) {
    if (joined.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSeparator(last, style)) {
      while (!e.empty() && IsSeparator(e.front(), style)) e.remove_prefix(1);
    } else if (last == ':') {
      // no separator after a bare drive
    } else {
      joined += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      joined += e;
      last = e.back();
    }
  }
  return joined.empty() ? joined : Clean(joined, style);
}

}  // namespace valmor::sys::path

/*
 * Expands printf-like formats, taking arguments left to right, one for each verb but %%.
 * Arg::String turns a value into text, Format places it, and ErrorfArgs scans the format once more
 * to find the cause. A missing argument or unknown verb is marked in the output instead of
 * failing.
 */
#include "base/format.h"

#include "base/quote.h"

namespace valmor::base {

std::string Arg::String() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kText:
      return text_;
    case Kind::kError:
      return error_ ? error_.Text() : std::string("<nil>");
    case Kind::kDuration:
      return Duration{int_}.String();
  }
  return std::string();
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    switch (verb) {
      case 'q':
        out += Quote(arg.String());
        break;
      case 'd':
      case 's':
      case 'v':
      case 'w':
        out += arg.String();
        break;
      default:
        // The argument is used up all the same: %x with 5 gives %!x(5).
        out += "%!";
        out += verb;
        out += '(' + arg.String() + ')';
    }
  }
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  Error cause;
  size_t next = 0;
  // Must count arguments as Format does: in "%s: %w" the %s moves next to 1, so args[1] becomes
  // the cause.
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') continue;
    char verb = format[++i];
    if (verb == '%') continue;
    if (verb == 'w' && next < args.size() && args[next].kind() == Arg::Kind::kError) {
      cause = args[next].error();
      break;
    }
    next++;
  }
  return NewError(Format(format, args), cause);
}

}  // namespace valmor::base

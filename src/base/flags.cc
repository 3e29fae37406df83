/*
 * Binds named flags to variables of the caller and fills them from an argument list. A definition
 * writes the default into its variable and records the usage text and the printed default in a
 * map. Parse looks each name up there and hands the value to Set, which picks the parser by the
 * type of the bound pointer. A refused value comes back as a short reason, which Parse works into
 * a full message and passes to Fail. Flags must be defined before Parse runs, and their variables
 * must still exist then.
 */
#include "base/flags.h"

#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"

namespace valmor::base {

namespace {

// The reasons a rejected value is given in the message; fixed texts that
// users' scripts may match.
constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

enum class NumStatus { kOK, kSyntax, kRange };

// Read status first: value is the parsed number only with kOK, 0 with kSyntax and the largest
// uint64_t with kRange.
struct ParsedNumber {
  uint64_t value;
  NumStatus status;
};

// Underscores may only separate digits, a base prefix counting as a digit:
// "1_000" and "0x_ff" pass, "_1", "1__0" and "1_" do not.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ascii::ToLower(s[1]) == 'b' || ascii::ToLower(s[1]) == 'o' || ascii::ToLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ascii::ToLower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (ascii::IsDigit(s[i]) ||
        (hex && ascii::ToLower(s[i]) >= 'a' && ascii::ToLower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number whose base its prefix decides: 0x/0X 16, 0o/0O or a
// bare leading 0 8, 0b/0B 2, otherwise 10.
ParsedNumber ParseUnsigned(std::string_view s) {
  if (s.empty()) return {0, NumStatus::kSyntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: "0x" alone falls through to the octal branch, where 'x'
    // counts as digit 33 and is refused.
    if (s.size() >= 3 && ascii::ToLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ascii::ToLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ascii::ToLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no characters to read and comes out as 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For base 10 this is 1844674407370955162: ten times that passes 18446744073709551615, the
  // largest uint64_t, while ten times one less still fits.
  const uint64_t cutoff = kMax / base + 1;  // the least n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (ascii::IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (ascii::ToLower(c) >= 'a' && ascii::ToLower(c) <= 'z') {
      digit = ascii::ToLower(c) - 'a' + 10;
    } else {
      return {0, NumStatus::kSyntax};
    }
    if (digit >= base) return {0, NumStatus::kSyntax};
    // A range error ends the scan and the rest goes unread: "99999999999999999999x" is reported as
    // out of range, not as a parse error.
    if (n >= cutoff) return {kMax, NumStatus::kRange};
    n *= base;
    uint64_t next = n + digit;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 + 6 gives 0,
    // which is less than n.
    if (next < n) return {kMax, NumStatus::kRange};
    n = next;
  }
  // The check needs the whole text, prefix included: "0x_ff" has been cut to "_ff", which would
  // fail by itself.
  if (underscores && !UnderscoresOK(whole)) return {0, NumStatus::kSyntax};
  return {n, NumStatus::kOK};
}

// Takes off one sign, reads the rest as a magnitude and applies the sign last. A second sign, as
// in "+-1", reaches ParseUnsigned and is a parse error.
Result<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return NewError(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  ParsedNumber u = ParseUnsigned(s);
  if (u.status == NumStatus::kSyntax) return NewError(kParseError);
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the least int64
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the least int64 and passes.
  if (u.status == NumStatus::kRange || (!neg && u.value >= kLimit) || (neg && u.value > kLimit)) {
    return NewError(kRangeError);
  }
  // Unsigned negation, so that the least int64 comes out without overflow.
  return static_cast<int64_t>(neg ? uint64_t{0} - u.value : u.value);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NewError(kParseError);
}

}  // namespace

// One record serves every call, because errors compare by identity: a second NewError with the
// same text would not match under Is.
const Error& ErrHelp() {
  static const Error err = NewError("flag: help requested");
  return err;
}

// Only the address of output is kept, so the stream must outlive the flag set.
FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  // Worked out before the call, since the order in which arguments are evaluated is not fixed and
  // value might already have been moved from.
  bool zero = value.empty();
  Define(std::move(name), target, std::move(usage), std::move(value), zero);
}

void FlagSet::Int64Var(int64_t* target, std::string name, int64_t value, std::string usage) {
  *target = value;
  Define(std::move(name), target, std::move(usage), std::to_string(value), value == 0);
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  Define(std::move(name), target, std::move(usage), value ? "true" : "false", !value);
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration value, std::string usage) {
  *target = value;
  Define(std::move(name), target, std::move(usage), value.String(), value.ns == 0);
}

void FlagSet::Define(std::string name, Target target, std::string usage, std::string default_text,
                     bool default_is_zero) {
  flags_.insert_or_assign(std::move(name),
                          Flag{target, std::move(usage), std::move(default_text), default_is_zero});
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::Usage() const {
  // An installed function replaces the whole default text. It may call PrintDefaults, but calling
  // Usage from it would recurse without end.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string text;
  for (const auto& [name, flag] : flags_) {
    text += "  -";
    text += name;
    if (std::holds_alternative<std::string*>(flag.target)) {
      text += " string";
    } else if (std::holds_alternative<int64_t*>(flag.target)) {
      text += " int";
    } else if (std::holds_alternative<Duration*>(flag.target)) {
      text += " duration";
    }
    text += "\n    \t";
    // A usage text of several lines keeps each line under the first.
    for (char c : flag.usage) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    if (!flag.default_is_zero) {
      if (std::holds_alternative<std::string*>(flag.target)) {
        text += Sprintf(" (default %q)", flag.default_text);
      } else {
        text += Sprintf(" (default %v)", flag.default_text);
      }
    }
    text += '\n';
  }
  *output_ << text;
}

// The variable is written only after its parser has succeeded, so a refused value leaves it as it
// was. A string flag accepts any value.
Error FlagSet::Set(const Flag& flag, std::string_view value) const {
  if (auto* text = std::get_if<std::string*>(&flag.target)) {
    **text = std::string(value);
  } else if (auto* integer = std::get_if<int64_t*>(&flag.target)) {
    Result<int64_t> v = ParseInt64(value);
    if (!v) return v.error();
    **integer = *v;
  } else if (auto* boolean = std::get_if<bool*>(&flag.target)) {
    Result<bool> v = ParseBool(value);
    if (!v) return v.error();
    **boolean = *v;
  } else if (auto* duration = std::get_if<Duration*>(&flag.target)) {
    // The parser's own text is dropped: the message gives the value and the
    // flag, and the reason stays one of the two fixed words.
    Result<Duration> v = ParseDuration(value);
    if (!v) return NewError(kParseError);
    **duration = *v;
  }
  return Error();
}

void FlagSet::SetHint(std::function<std::string(const Failure&)> hint) { hint_ = std::move(hint); }

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : flags_) names.push_back(entry.first);
  return names;
}

std::string_view FlagSet::KindOf(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return {};
  if (std::holds_alternative<std::string*>(it->second.target)) return "string";
  if (std::holds_alternative<int64_t*>(it->second.target)) return "int";
  if (std::holds_alternative<Duration*>(it->second.target)) return "duration";
  // Whatever is left counts as boolean, so a new alternative in Target needs its own test above,
  // and a branch in Set and PrintDefaults.
  return "bool";
}

// The empty Failure has kind kOther, so an installed hint is still called, just without a name or
// value.
Error FlagSet::Fail(std::string message) const { return Fail(std::move(message), Failure()); }

Error FlagSet::Fail(std::string message, const Failure& failure) const {
  *output_ << message << '\n';
  // The name and value in failure are views into Parse's arguments; a hint that wants to keep them
  // must copy them.
  if (hint_) *output_ << hint_(failure);
  Usage();
  return NewError(std::move(message));
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are both too short to be flags, so they end the loop and
    // stay in the returned rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // With "---s" two dashes are cut and a third is left in front; with "-=x" nothing stands
    // before the equals sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Sprintf("bad flag syntax: %s", arg));
    }
    i++;

    // Tells "-s=", which gives an empty value, from "-s", whose value is the next argument.
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        return ErrHelp();
      }
      return Fail(Sprintf("flag provided but not defined: -%s", name),
                  Failure{Failure::Kind::kUndefined, name, {}});
    }
    const Flag& flag = it->second;

    if (auto* b = std::get_if<bool*>(&flag.target)) {
      // The next argument is not looked at: "-b false" sets b to true, and "false" then ends the
      // flags.
      if (!has_value) {
        **b = true;
        continue;
      }
      if (Error reason = Set(flag, value)) {
        return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, reason),
                    Failure{Failure::Kind::kBadValue, name, value});
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Fail(Sprintf("flag needs an argument: -%s", name));
      // Taken even when it begins with a dash, so "-n -3" works and "-s -b" stores "-b" in s.
      value = args[i++];
    }
    if (Error reason = Set(flag, value)) {
      return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, reason),
                  Failure{Failure::Kind::kBadValue, name, value});
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace valmor::base

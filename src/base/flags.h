#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"

namespace valmor::base {

// What Parse returns for -h, -help (with or without a value) when no flag of
// that name is defined. The usage has been printed; no message was.
const Error& ErrHelp();

// A set of command-line flags bound to variables the caller owns.
//
// Syntax: flags come first and end at "--" (dropped), at a lone "-" or at
// the first argument that does not begin with "-"; one or two dashes;
// "-name=value" or "-name value" (booleans take no separate value).
class FlagSet {
 public:
  // name shows in the default usage; messages and usage go to output.
  FlagSet(std::string name, std::ostream& output);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores value in *target at once. Defining a name again
  // replaces the earlier flag.
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  void Int64Var(int64_t* target, std::string name, int64_t value, std::string usage);
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  void DurationVar(Duration* target, std::string name, Duration value, std::string usage);

  // Replaces the usage function, which Parse calls on a failure or a help
  // request and Usage calls on demand.
  void SetUsage(std::function<void()> usage);
  void Usage() const;

  // What a failed parse met: a name that no flag has, or a value its flag
  // refused.
  struct Failure {
    enum class Kind { kUndefined, kBadValue, kOther };
    Kind kind = Kind::kOther;
    std::string_view name;   // as written, without dashes and value
    std::string_view value;  // the refused value, for kBadValue
  };
  // Sets what Parse writes between its message line and the usage on a
  // failure: the hint's text for it, each line ending in a newline; empty
  // for none. The message line itself never changes.
  void SetHint(std::function<std::string(const Failure&)> hint);

  // The names of the flags, in byte order.
  std::vector<std::string> Names() const;
  // The kind of the flag name, as the listing shows it ("string", "int",
  // "duration", or "bool", which the listing leaves out); empty for a name
  // that is no flag.
  std::string_view KindOf(std::string_view name) const;

  // Writes one entry per flag in byte order of names: "  -name kind",
  // "\n    \t", the usage text and " (default ...)" unless the default is
  // its kind's zero value. Needs only what the definitions recorded, never
  // the bound variables.
  void PrintDefaults() const;

  std::ostream& output() const { return *output_; }

  // Sets the flags found at the front of args and returns the arguments
  // after them. On failure writes the message line and the usage to output
  // and returns the error; a help request writes the usage alone and
  // returns ErrHelp(). Variables set before a failure keep their values.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

 private:
  using Target = std::variant<std::string*, int64_t*, bool*, Duration*>;

  struct Flag {
    Target target;
    std::string usage;
    std::string default_text;  // the default in its printed form
    bool default_is_zero;
  };

  void Define(std::string name, Target target, std::string usage, std::string default_text,
              bool default_is_zero);
  // Stores value into the flag's variable; on rejection returns the reason.
  Error Set(const Flag& flag, std::string_view value) const;
  // Writes the message line, the hint for failure and the usage; returns
  // the message as an error.
  Error Fail(std::string message, const Failure& failure) const;
  Error Fail(std::string message) const;

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::function<std::string(const Failure&)> hint_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace valmor::base

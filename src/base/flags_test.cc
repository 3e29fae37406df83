/*
 * Checks the flag parser through its public interface: the values stored in the bound variables,
 * the arguments left over and the exact text written to a string stream. The table tests build a
 * new flag set for each row, so no row sees what another one stored, and they add the row's input
 * to their failure messages. Where the usage text would get in the way, a marker line or an empty
 * function replaces it; the tests of the listing and of the default usage compare the real text.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"

namespace valmor::base {
namespace {

using Args = std::vector<std::string>;

// A flag set of every kind whose usage function writes one marker line, so
// that a case can tell the message from the usage.
struct Fixture {
  // Declared before flags, which keeps its address, so that the stream is built first and
  // destroyed last.
  std::ostringstream out;
  FlagSet flags{"test", out};
  std::string s;
  // n and b start out different from their defaults, 0 and false, so a definition that failed to
  // store its default would show up.
  int64_t n = -1;
  bool b = true;
  Duration d;

  Fixture() {
    flags.StringVar(&s, "s", "dflt", "text");
    flags.Int64Var(&n, "n", 0, "number");
    flags.BoolVar(&b, "b", false, "switch");
    flags.DurationVar(&d, "d", Duration::Seconds(5), "time");
    // The lambda holds this, and flags holds the addresses of the members above, so a copied
    // Fixture would point into the old one. FlagSet's deleted copy constructor rules that out.
    flags.SetUsage([this] { out << "USAGE\n"; });
  }

  // Puts all four variables into one string, so a single comparison also catches a flag that
  // changed when it should not have.
  std::string Values() const {
    return "s=" + s + " n=" + std::to_string(n) + " b=" + (b ? "true" : "false") +
           " d=" + d.String();
  }
};

// Parse is not called here: defining the flags has to be enough to fill the variables.
TEST(FlagSet, DefinitionsStoreDefaults) {
  Fixture f;
  EXPECT_EQ(f.Values(), "s=dflt n=0 b=false d=5s");
}

TEST(FlagSet, Parse) {
  const std::string kDefaults = "s=dflt n=0 b=false d=5s";
  const struct {
    Args args;
    Args rest;  // the arguments after the flags, when the parse succeeds
    std::string values;
    std::string output;  // empty for a successful parse
  } cases[] = {
      {{}, {}, kDefaults, ""},
      {{"a", "-b"}, {"a", "-b"}, kDefaults, ""},
      {{"-s", "x", "-n", "7", "-b", "-d", "1m", "p"}, {"p"}, "s=x n=7 b=true d=1m0s", ""},
      {{"--s=x", "--n=7", "--b", "--d=1m"}, {}, "s=x n=7 b=true d=1m0s", ""},
      // "--" is dropped and everything after it is a path; "-" is a path.
      {{"-b", "--", "-n", "1"}, {"-n", "1"}, "s=dflt n=0 b=true d=5s", ""},
      {{"-b", "-", "-n", "1"}, {"-", "-n", "1"}, "s=dflt n=0 b=true d=5s", ""},
      {{"--", "--"}, {"--"}, kDefaults, ""},
      // The split is at the first "="; the value may be empty.
      {{"-s=a=b"}, {}, "s=a=b n=0 b=false d=5s", ""},
      {{"-s="}, {}, "s= n=0 b=false d=5s", ""},
      // A separate value is taken whatever it looks like.
      {{"-s", "-b", "x"}, {"x"}, "s=-b n=0 b=false d=5s", ""},
      {{"-s", "--"}, {}, "s=-- n=0 b=false d=5s", ""},
      {{"-n", "-3"}, {}, "s=dflt n=-3 b=false d=5s", ""},
      // A boolean without "=" takes no value.
      {{"-b", "false", "x"}, {"false", "x"}, "s=dflt n=0 b=true d=5s", ""},
      {{"-b=false"}, {}, kDefaults, ""},
      {{"-b", "-b=0"}, {}, kDefaults, ""},
      // The last value wins.
      {{"-n", "1", "-n=2"}, {}, "s=dflt n=2 b=false d=5s", ""},
      // Failures: one message line, then the usage.
      {{"---s"}, {}, kDefaults, "bad flag syntax: ---s\nUSAGE\n"},
      {{"-=x"}, {}, kDefaults, "bad flag syntax: -=x\nUSAGE\n"},
      {{"--=x"}, {}, kDefaults, "bad flag syntax: --=x\nUSAGE\n"},
      {{"-x"}, {}, kDefaults, "flag provided but not defined: -x\nUSAGE\n"},
      {{"-S=1"}, {}, kDefaults, "flag provided but not defined: -S\nUSAGE\n"},
      {{"-b", "-x\n"},
       {},
       "s=dflt n=0 b=true d=5s",
       "flag provided but not defined: -x\n\nUSAGE\n"},
      {{"-s"}, {}, kDefaults, "flag needs an argument: -s\nUSAGE\n"},
      {{"-b", "--n"}, {}, "s=dflt n=0 b=true d=5s", "flag needs an argument: -n\nUSAGE\n"},
      {{"-n", "x"}, {}, kDefaults, "invalid value \"x\" for flag -n: parse error\nUSAGE\n"},
      {{"-n=99999999999999999999"},
       {},
       kDefaults,
       "invalid value \"99999999999999999999\" for flag -n: value out of range\nUSAGE\n"},
      {{"-d", "90"}, {}, kDefaults, "invalid value \"90\" for flag -d: parse error\nUSAGE\n"},
      {{"-d="}, {}, kDefaults, "invalid value \"\" for flag -d: parse error\nUSAGE\n"},
      {{"-b=x"}, {}, kDefaults, "invalid boolean value \"x\" for -b: parse error\nUSAGE\n"},
      {{"-b="}, {}, kDefaults, "invalid boolean value \"\" for -b: parse error\nUSAGE\n"},
      {{"-n=\xff\n"},
       {},
       kDefaults,
       "invalid value \"\\xff\\n\" for flag -n: parse error\nUSAGE\n"},
  };
  // Output and values are compared for failing rows too, which shows what was stored before the
  // stop: "-b" followed by an unknown flag leaves b true.
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Fixture f;
    Result<Args> rest = f.flags.Parse(c.args);
    EXPECT_EQ(f.out.str(), c.output) << label;
    EXPECT_EQ(f.Values(), c.values) << label;
    if (c.output.empty()) {
      // ASSERT leaves the test at once on a wrong outcome, before the next line asks a failed
      // result for its value; the rows after it are then not run.
      ASSERT_TRUE(rest.ok()) << label;
      EXPECT_EQ(*rest, c.rest) << label;
    } else {
      ASSERT_FALSE(rest.ok()) << label;
      // Keeps an ordinary failure apart from a help request, which also comes back as an error.
      EXPECT_FALSE(Is(rest.error(), ErrHelp())) << label;
      // The error holds the message line without its newline.
      EXPECT_EQ(rest.error().Text() + "\nUSAGE\n", c.output) << label;
    }
  }
}

TEST(FlagSet, HelpRequest) {
  // In the last row "-b" is accepted, then "--h=x" stops the parse. The undefined "-x" is not
  // reached, so no message about it appears.
  const Args cases[] = {{"-h"}, {"--help"}, {"-help=1"}, {"-h="}, {"-b", "--h=x", "-x"}};
  for (const Args& args : cases) {
    Fixture f;
    Result<Args> rest = f.flags.Parse(args);
    ASSERT_FALSE(rest.ok()) << args[0];
    EXPECT_TRUE(Is(rest.error(), ErrHelp()));
    EXPECT_EQ(f.out.str(), "USAGE\n");
  }
}

// The hint goes between the message and the usage, told what failed; the
// message itself stays as it was, and a help request gets no hint.
TEST(FlagSet, HintUnderTheMessage) {
  const struct {
    Args args;
    std::string out;
  } cases[] = {
      {{"-zz"}, "flag provided but not defined: -zz\nHINT undefined zz \nUSAGE\n"},
      {{"--zz=1"}, "flag provided but not defined: -zz\nHINT undefined zz \nUSAGE\n"},
      {{"-d", "30"},
       "invalid value \"30\" for flag -d: parse error\nHINT bad d 30 duration\nUSAGE\n"},
      {{"-b=yes"},
       "invalid boolean value \"yes\" for -b: parse error\nHINT bad b yes bool\nUSAGE\n"},
      {{"-n"}, "flag needs an argument: -n\nUSAGE\n"},  // no hint asked for
      {{"-h"}, "USAGE\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The hint calls back into f.flags for the kind, so it captures f by reference. That holds
    // because the flag set that stores the hint is itself a member of f.
    f.flags.SetHint([&f](const FlagSet::Failure& failure) -> std::string {
      switch (failure.kind) {
        case FlagSet::Failure::Kind::kUndefined:
          return "HINT undefined " + std::string(failure.name) + " \n";
        case FlagSet::Failure::Kind::kBadValue:
          return "HINT bad " + std::string(failure.name) + " " + std::string(failure.value) + " " +
                 std::string(f.flags.KindOf(failure.name)) + "\n";
        // Reached for "-n" without its argument: the hint is called with kOther, and its empty
        // text leaves just message and usage.
        case FlagSet::Failure::Kind::kOther:
          break;
      }
      return "";
    });
    EXPECT_FALSE(f.flags.Parse(c.args).ok());
    EXPECT_EQ(f.out.str(), c.out) << c.args[0];
  }
  Fixture f;
  // The fixture defines s, n, b, d in that order; the names come back sorted.
  EXPECT_EQ(f.flags.Names(), (std::vector<std::string>{"b", "d", "n", "s"}));
  EXPECT_EQ(f.flags.KindOf("s"), "string");
  EXPECT_EQ(f.flags.KindOf("n"), "int");
  EXPECT_EQ(f.flags.KindOf("x"), "");
}

// Parse looks a name up before it considers a help request, so a defined "help" acts as an
// ordinary boolean and no usage is written.
TEST(FlagSet, DefinedHelpFlagIsNoHelpRequest) {
  std::ostringstream out;
  FlagSet flags("test", out);
  bool help = false;
  flags.BoolVar(&help, "help", false, "");
  Result<Args> rest = flags.Parse({"-help", "x"});
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

// Sends each text through a whole Parse, as the number parser is local to flags.cc. The rows cover
// signs, base prefixes, underscores and both ends of the int64 range.
TEST(FlagSet, IntegerValues) {
  // Also serves as the flag's default. A refused value leaves the variable alone, so n must still
  // hold this number afterwards, and no accepted row wants it.
  constexpr int64_t kBad = 0x7e57;  // stands for a rejected value
  const struct {
    const char* text;
    int64_t want;
    const char* reason;  // nullptr when accepted
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"010", 8, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"-0xA", -10, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B1", 1, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"0_7", 7, nullptr},
      {"-1_2", -12, nullptr},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", 9223372036854775807, nullptr},
      {"", kBad, "parse error"},
      {"+", kBad, "parse error"},
      {"-", kBad, "parse error"},
      {"+-1", kBad, "parse error"},
      {" 1", kBad, "parse error"},
      {"1 ", kBad, "parse error"},
      {"1.0", kBad, "parse error"},
      {"1e3", kBad, "parse error"},
      {"08", kBad, "parse error"},
      {"0x", kBad, "parse error"},
      {"0o", kBad, "parse error"},
      {"0b2", kBad, "parse error"},
      {"0x1g", kBad, "parse error"},
      {"_1", kBad, "parse error"},
      {"1_", kBad, "parse error"},
      {"1__0", kBad, "parse error"},
      {"0x_", kBad, "parse error"},
      {"\xd9\xa3", kBad, "parse error"},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775808", kBad, "value out of range"},
      {"-9223372036854775809", kBad, "value out of range"},
      {"0x8000000000000000", kBad, "value out of range"},
      {"18446744073709551616", kBad, "value out of range"},
      {"99999999999999999999999999", kBad, "value out of range"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet flags("test", out);
    // Without this the default listing would follow the message, and the exact comparison below
    // would have to include it.
    flags.SetUsage([] {});
    int64_t n = 0;
    flags.Int64Var(&n, "n", kBad, "");
    // As a separate argument the text is taken as it stands: "-42" and "-" are not read as flags,
    // and "" is still a value.
    Result<Args> rest = flags.Parse({"-n", c.text});
    EXPECT_EQ(n, c.want) << c.text;
    if (c.reason == nullptr) {
      EXPECT_TRUE(rest.ok()) << c.text << ": " << out.str();
    } else {
      EXPECT_EQ(out.str(), Sprintf("invalid value %q for flag -n: %s\n", c.text, c.reason));
    }
  }
}

// The accepted spellings form a fixed list without case folding, so "TRUE" and "True" pass while
// "tRUE" is refused.
TEST(FlagSet, BooleanValues) {
  const struct {
    const char* text;
    bool ok;
    bool want;
  } cases[] = {
      {"1", true, true},       {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},    {"true", true, true},   {"True", true, true},
      {"0", true, false},      {"f", true, false},     {"F", true, false},
      {"FALSE", true, false},  {"false", true, false}, {"False", true, false},
      {"tRUE", false, false},  {"yes", false, false},  {"on", false, false},
      {" true", false, false},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet flags("test", out);
    flags.SetUsage([] {});
    // Starts as the opposite of the wanted value, so an accepted text must really change it: for
    // "t" b begins as false, for "0" as true.
    bool b = !c.want;
    flags.BoolVar(&b, "b", b, "");
    // The value has to be joined with "=": given as two arguments, "-b" and "false" would set b to
    // true.
    Result<Args> rest = flags.Parse({std::string("-b=") + c.text});
    EXPECT_EQ(rest.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.want) << c.text;
    }
  }
}

TEST(FlagSet, PrintDefaults) {
  std::ostringstream out;
  FlagSet flags("test", out);
  std::string s1, s2, s3;
  // These need no initial values: each definition stores a default at once, and the listing uses
  // the recorded text, not the variables.
  int64_t n1, n2;
  bool b1, b2;
  Duration d1, d2;
  // Defined out of order: the listing sorts by bytes ("Z" < "a" < "b-x" < "bb").
  flags.DurationVar(&d1, "wait", Duration::Seconds(120), "пауза");
  flags.StringVar(&s1, "bb", "", "пусто");
  // Strings are listed in quoted form, so the quotes and the newline in this default appear
  // escaped and the entry stays on one line.
  flags.StringVar(&s2, "b-x", "a \"q\"\n", "с кавычками");
  flags.Int64Var(&n1, "a", 0, "ноль");
  flags.Int64Var(&n2, "Z", -3, "минус");
  // A boolean shows no kind, and false is its zero value, so this entry is just the name and the
  // usage text.
  flags.BoolVar(&b1, "q", false, "выкл");
  flags.BoolVar(&b2, "on", true, "вкл");
  // The second line of the usage must get the same four blanks and tab as the first. A zero
  // duration lists no default.
  flags.DurationVar(&d2, "zero", Duration{}, "line one\nline two");
  // With an empty usage text the blank before "(default" remains, so the expected line has a tab
  // followed by a blank.
  flags.StringVar(&s3, "x", "auto", "");
  flags.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -Z int\n    \tминус (default -3)\n"
            "  -a int\n    \tноль\n"
            "  -b-x string\n    \tс кавычками (default \"a \\\"q\\\"\\n\")\n"
            "  -bb string\n    \tпусто\n"
            "  -on\n    \tвкл (default true)\n"
            "  -q\n    \tвыкл\n"
            "  -wait duration\n    \tпауза (default 2m0s)\n"
            "  -x string\n    \t (default \"auto\")\n"
            "  -zero duration\n    \tline one\n    \tline two\n");
}

TEST(FlagSet, DefaultUsageNamesTheSet) {
  std::ostringstream out;
  FlagSet flags("upload", out);
  bool b;
  flags.BoolVar(&b, "b", false, "switch");
  // Single letters are not bundled: "-nope" is looked up as the one name "nope". With no usage
  // function set, the heading carries the set's name, "upload".
  Result<Args> rest = flags.Parse({"-nope"});
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -nope\nUsage of upload:\n  -b\n    \tswitch\n");
}

}  // namespace
}  // namespace valmor::base

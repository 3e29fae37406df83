#include "app/flag_hints.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/internal.h"

namespace valmor::app {
namespace {

std::vector<std::string> UploadFlagNames() {
  std::ostringstream unused;
  base::FlagSet flags("upload", unused);
  options scratch;
  defineFlags(flags, scratch);
  return flags.Names();
}

TEST(NearestFlag, GuessesOnlyWhenClose) {
  const std::vector<std::string> names = UploadFlagNames();
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"evn", "env"},           // two letters swapped
      {"JSON", "json"},         // letter case
      {"Dry-Run", "dry-run"},   //
      {"dryrun", "dry-run"},    // a dash left out
      {"tiemout", "timeout"},   //
      {"retry", "retries"},     // the word's other form
      {"plat", "platform"},     // the start of one flag
      {"ci-run", "ci-run-id"},  //
      {"dry", "dry-run"},       //
      {"x", ""},                // too short to guess
      {"verbose", ""},          // nothing like it
      {"token", ""},            // a hint of its own, not a guess
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestFlag(c.typed, names), c.nearest) << c.typed;
}

TEST(MisplacedFlag, NamesTheFlagAfterThePathsWithItsValue) {
  const struct {
    std::vector<std::string> paths;
    const char* flag;
  } cases[] = {
      {{"./r", "-env", "stage"}, "-env stage"},
      {{"./r", "--env=stage"}, "--env=stage"},
      {{"./r", "-json", "./s"}, "-json"},  // a boolean takes no value
      {{"./r", "-timeout"}, "-timeout"},   // the value is missing
      {{"./r", "-evn", "stage"}, ""},      // no flag of ours
      {{"-env"}, ""},                      // only a first path after "--" reads so
      {{"./r", "./-env"}, ""},
      {{"./r", "-"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(misplacedFlag(c.paths), c.flag) << ::testing::PrintToString(c.paths);
  }
}

}  // namespace
}  // namespace valmor::app

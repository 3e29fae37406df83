#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "report/path_list.h"
#include "sys/spool.h"

namespace valmor::report {

// The name of a report format. The packers produce "junit" and "allure";
// a name asked for by the user may be anything.
class Format {
 public:
  Format() = default;
  Format(std::string name) : name_(std::move(name)) {}  // NOLINT: implicit on purpose
  Format(std::string_view name) : name_(name) {}        // NOLINT
  Format(const char* name) : name_(name) {}             // NOLINT

  const std::string& str() const { return name_; }

  // "application/x-ndjson" for exactly "allure"; every other name gets the
  // XML media type.
  std::string_view ContentType() const;

  friend bool operator==(const Format&, const Format&) = default;

 private:
  std::string name_;
};

// A collected report, ready to send.
struct Body {
  report::Format Format;
  // The report files packed into Bytes, in packing order: ascending byte
  // order of the paths, no repeats. Never empty.
  PathList Files;
  // JUnit: test cases counted over all files; Allure: result files.
  int64_t Results = 0;
  // The request body: the merged JUnit document or the Allure NDJSON, as
  // bytes in memory and stretches of big report files.
  sys::Spool Bytes;
};

// "No report file found". Packers wrap it with what they looked for; callers
// recognise it with base::Is.
const base::Error& ErrNoFiles();

// Tests the paths (files or directories), chooses the format (asked for, or
// by a probe for Allure results when format is "auto" or empty) and packs
// the report files found under them.
base::Result<Body> Collect(const Format& format, const std::vector<std::string>& paths);

}  // namespace valmor::report

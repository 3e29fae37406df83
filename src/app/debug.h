#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/options.h"
#include "app/outside_text.h"
#include "base/env_map.h"
#include "base/result.h"
#include "report/report.h"

namespace valmor::app {

// Receives one line of the debug view.
using DebugFunc = std::function<void(std::string_view line)>;

// Whether the debug view is asked for: -debug, or VALMOR_DEBUG in the
// environment set to anything but blank, "0" or "false" (so that a CI admin
// turns it on without touching the command).
bool debugAsked(const options& opts, const base::EnvMap& env);

// Writes each line to err after the prefix "[debug] ", which no line of the
// tool's own begins with, masked and escaped by outside: whatever libcurl
// or a server says stays on its line. err and outside must outlive it.
DebugFunc debugLines(std::ostream& err, const OutsideText& outside);

// The view's line on the collection: how long it took, to the millisecond,
// and what it made.
std::string collectionLine(std::chrono::nanoseconds took, const base::Result<report::Body>& body);

}  // namespace valmor::app

#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "sys/path.h"

namespace valmor::app {

// The run name of last resort: the last element of the first path (or
// "autotests" for ".", a root or nothing), a space and the local date and
// time, such as "reports 2025-03-07 09:05". paths must not be empty.
std::string defaultRunName(const std::vector<std::string>& paths);

// The same at a given local time and by the given path rules.
std::string defaultRunName(const std::vector<std::string>& paths, const std::tm& local,
                           sys::path::Style style);

}  // namespace valmor::app

#pragma once

#include <ctime>

namespace valmor::sys {

// The broken-down local time of t, in the machine's time zone.
std::tm LocalTime(std::time_t t);

}  // namespace valmor::sys

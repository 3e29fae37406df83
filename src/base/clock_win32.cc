#include <time.h>

#include "base/clock.h"

namespace valmor::base {

std::tm LocalTime(std::time_t t) {
  std::tm local = {};
  localtime_s(&local, &t);
  return local;
}

}  // namespace valmor::base

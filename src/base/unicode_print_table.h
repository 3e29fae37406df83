#pragma once

#include <cstddef>

namespace valmor::base::internal {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};

// Sorted, disjoint ranges of printable code points.
extern const PrintRange kPrintRanges[];
extern const size_t kPrintRangeCount;

}  // namespace valmor::base::internal

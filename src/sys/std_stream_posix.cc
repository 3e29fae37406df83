#include <iostream>

#include "sys/std_stream.h"

namespace valmor::sys {

// A terminal takes the UTF-8 as it is.
std::ostream& StdOut() { return std::cout; }
std::ostream& StdErr() { return std::cerr; }

}  // namespace valmor::sys

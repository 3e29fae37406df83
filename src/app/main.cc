#include "app/main.h"

namespace valmor::app {

int Main(const std::vector<std::string>& args, const std::vector<std::string>&, std::ostream& out,
         std::ostream& err, std::string_view version) {
  if (!args.empty() && args[0] == "version") {
    out << "valmor-cli " << version << "\n";
    return 0;
  }
  err << "not yet\n";
  return 2;
}

}  // namespace valmor::app

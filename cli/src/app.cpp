// Placeholder until the front end lands.
#include "app.hpp"

namespace kestrova::cli {

int run(std::span<const std::string>, const EnvLookup&, std::ostream&, std::ostream& err, HttpTransport&) {
  err << "kestrova: not built yet\n";
  return 64;
}

}  // namespace kestrova::cli

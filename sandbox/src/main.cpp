// kestrova-sandbox: a local Tarvenna marketplace on 127.0.0.1.
#include "options.hpp"
#include "server.hpp"

#include <kestrova/exit_status.hpp>

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = kestrova::sandbox::parse_options(args);
  if (!parsed) {
    std::cerr << "kestrova-sandbox: " << parsed.error() << "\n\n" << kestrova::sandbox::usage_text();
    return kestrova::USAGE_STATUS;
  }
  if (!*parsed) {
    std::cout << kestrova::sandbox::usage_text();
    return kestrova::SUCCESS_STATUS;
  }
  return kestrova::sandbox::run_sandbox(**parsed, std::cout, std::cerr);
}

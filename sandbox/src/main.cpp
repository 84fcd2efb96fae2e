// kestrova-sandbox: a local Tarvenna marketplace on 127.0.0.1.
#include "options.hpp"
#include "server.hpp"

#include <kestrova/command_line.hpp>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto options = kestrova::sandbox::parse_options(args);
  if (!options) return kestrova::command_line::print_stop(options.error(), "kestrova-sandbox", std::cout, std::cerr);
  return kestrova::sandbox::run_sandbox(*options, std::cout, std::cerr);
}

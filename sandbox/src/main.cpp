// kestrova-sandbox: a local Tarvenna marketplace on 127.0.0.1.
#include "options.hpp"
#include "server.hpp"

#include <kestrova/command_line.hpp>

#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

// Blocks this large or larger are mapped on their own and unmapped when freed. Fixing the
// threshold keeps glibc from raising it after each large free, which would let every thread's
// arena keep a request log's worth of freed answers after the clients have gone.
constexpr int OWN_MAPPING_BYTES = 256 * 1024;

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_BYTES);
  const std::vector<std::string> args(argv, argv + argc);
  const auto options = kestrova::sandbox::parse_options(args);
  if (!options) return kestrova::command_line::print_stop(options.error(), "kestrova-sandbox", std::cout, std::cerr);
  return kestrova::sandbox::run_sandbox(*options, std::cout, std::cerr);
}

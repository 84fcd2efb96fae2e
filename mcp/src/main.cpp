// Entry point of kestrova-mcp: collect the arguments and the environment, then serve. Calls keep
// their connections to the marketplace open between calls.
#include "app.hpp"
#include "stdio_input.hpp"

#include <kestrova/environment.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>

#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A host that stops reading must not kill the server mid-call: writes then fail with EPIPE,
  // which the output stream records, and the server ends at the end of its input as usual.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::ios::sync_with_stdio(false);
    // First, before any thread starts: SIGINT and SIGTERM end the input as its end would.
    kestrova::mcp::StoppableInput input(STDIN_FILENO);
    const std::vector<std::string> args(argv, argv + argc);
    const kestrova::EnvLookup env = kestrova::process_environment();
    const auto transport = kestrova::make_reusing_curl_transport(env);
    return kestrova::mcp::run(args, env, input.stream(), std::cout, std::cerr, *transport);
  } catch (const std::exception& e) {
    std::cerr << "kestrova-mcp: internal error: " << e.what() << '\n';
    return kestrova::INTERNAL_FAULT_STATUS;
  }
}

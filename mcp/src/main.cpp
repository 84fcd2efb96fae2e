// Entry point of kestrova-mcp: collect the arguments and the environment, then serve. Calls keep
// their connections to the marketplace open between calls.
#include "app.hpp"
#include "stdio_input.hpp"

#include <kestrova/environment.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>
#include <kestrova/stop_signals.hpp>

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard input must not lend its number.
  kestrova::mcp::hold_closed_input(STDIN_FILENO);
  try {
    std::ios::sync_with_stdio(false);
    // Before any other thread starts. A host that stops reading must not kill the server mid-call:
    // SIGPIPE is ignored, writes then fail with EPIPE, which the output stream records.
    const kestrova::httpd::StopSignals stop_signals;
    kestrova::mcp::StoppableInput input(STDIN_FILENO, stop_signals);
    const std::vector<std::string> args(argv, argv + argc);
    const kestrova::EnvLookup env = kestrova::process_environment();
    const auto transport = kestrova::make_reusing_curl_transport(env);
    return kestrova::mcp::run(args, env, input.stream(), std::cout, std::cerr, *transport, &stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "kestrova-mcp: internal error: " << e.what() << '\n';
    return kestrova::INTERNAL_FAULT_STATUS;
  }
}

// Entry point: collect the arguments and the environment, run, return the status.
#include "app.hpp"

#include <kestrova/environment.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/http.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A reader that went away must make our writes fail, not kill us silently: the run then ends
  // with its write-failure status and a diagnostic, like any other lost output.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv, argv + argc);
    const kestrova::EnvLookup env = kestrova::process_environment();
    const auto transport = kestrova::make_curl_transport(env);
    return kestrova::cli::run(args, env, std::cout, std::cerr, *transport);
  } catch (const std::exception& e) {
    std::cerr << "kestrova: internal error: " << e.what() << '\n';
    return kestrova::INTERNAL_FAULT_STATUS;
  }
}

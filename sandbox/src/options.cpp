// The sandbox's command line: a handful of long options, each with one value.
#include "options.hpp"

#include "money.hpp"

namespace kestrova::sandbox {
namespace {

std::expected<std::int64_t, std::string> bounded(std::string_view name, std::string_view text, std::int64_t low,
                                                 std::int64_t high) {
  const auto value = parse_integer(text);
  if (!value || *value < low || *value > high) {
    return std::unexpected("invalid value '" + std::string(text) + "' for " + std::string(name) + ": expected " +
                           std::to_string(low) + " to " + std::to_string(high));
  }
  return *value;
}

}  // namespace

std::expected<std::optional<SandboxOptions>, std::string> parse_options(std::span<const std::string_view> args) {
  SandboxOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (name == "--help" || name == "-h") return std::optional<SandboxOptions>();
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const bool known =
        name == "--port" || name == "--db" || name == "--seed" || name == "--rate-limit" || name == "--latency";
    if (!known) return std::unexpected("unknown argument '" + std::string(args[i]) + "'");
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected("missing value for " + std::string(name));
      value = args[++i];
    }
    if (name == "--port") {
      const auto port = bounded(name, *value, 0, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = static_cast<int>(*port);
    } else if (name == "--rate-limit") {
      const auto limit = bounded(name, *value, 0, 1'000'000);
      if (!limit) return std::unexpected(limit.error());
      options.rate_limit = *limit;
    } else if (name == "--latency") {
      const auto latency = bounded(name, *value, 0, 60'000);
      if (!latency) return std::unexpected(latency.error());
      options.latency_ms = *latency;
    } else if (value->empty()) {
      return std::unexpected("empty value for " + std::string(name));
    } else if (name == "--db") {
      options.db_path = *value;
    } else {
      options.seed_path = *value;
    }
  }
  return std::optional<SandboxOptions>(options);
}

std::string usage_text() {
  return "Usage: kestrova-sandbox [--port N] [--db PATH] [--seed FILE] [--rate-limit N] [--latency MS]\n"
         "\n"
         "A local Tarvenna marketplace on 127.0.0.1 for rehearsals, demos and tests. When ready it prints\n"
         "one JSON line with base_url, the demo agents' tokens and the admin token, then serves until\n"
         "SIGINT or SIGTERM.\n"
         "\n"
         "  --port N        port on 127.0.0.1 (default 0: any free port)\n"
         "  --db PATH       keep state in this SQLite file, and the credential key in PATH.key\n"
         "                  (default: in memory, gone at exit)\n"
         "  --seed FILE     seed data for a new database (default: the seed built into the program)\n"
         "  --rate-limit N  requests per minute per agent token; 0 for none (default 600)\n"
         "  --latency MS    delay added to every marketplace answer (default 0)\n"
         "  --help          this text\n"
         "\n"
         "Admin API (authorization: Bearer <admin_token>): POST /__sandbox/reset, POST|GET|DELETE\n"
         "/__sandbox/faults, GET|DELETE /__sandbox/requests, GET /__sandbox/ledger, GET /__sandbox/orders,\n"
         "GET /__sandbox/wallets, POST /__sandbox/orders/{id}/review; described in /__sandbox/openapi.json.\n"
         "The ready line's dashboard address opens a live view of the rehearsal in a browser.\n"
         "\n"
         "Connections: a request head must arrive whole within 10 s of its first byte, within 32 KiB\n"
         "and 100 header lines (431 past either) and without control characters (400); a connection\n"
         "that sends nothing for 20 s is closed, and past 768 open connections the one idle longest is.\n"
         "Agent tokens are stored as SHA-256 digests; the database file is kept private (0600).\n";
}

}  // namespace kestrova::sandbox

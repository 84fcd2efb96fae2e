// The server's face: binding the listening socket, running the loop, the stop, and fault reports.
#include "core.hpp"

#include <kestrova/httpd.hpp>

#include <boost/asio/post.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

// Binds the listening socket, runs the event loop on the calling thread and ends it on request,
// all through the one Core held here. bind() has to succeed before run(), which starts accepting
// only if the acceptor is open. stop() just posts work to the loop, and run() does the final
// clean-up after the loop returns.
struct Server::State {
  std::shared_ptr<Core> core;
};

Server::Server(Limits limits, Handler handler, HeadCheck head_check, RefusalBody refusal_body)
    : state_(std::make_unique<State>()) {
  state_->core =
      std::make_shared<Core>(nullptr, limits, std::move(handler), std::move(head_check), std::move(refusal_body));
}

// The pool is borrowed by pointer and must outlive the server's use of it.
Server::Server(WorkerPool& pool, Limits limits, Handler handler, HeadCheck head_check, RefusalBody refusal_body)
    : state_(std::make_unique<State>()) {
  state_->core =
      std::make_shared<Core>(&pool, limits, std::move(handler), std::move(head_check), std::move(refusal_body));
}

Server::~Server() = default;

std::expected<std::uint16_t, std::string> Server::bind(const Endpoint& endpoint) {
  Core& core = *state_->core;
  const std::string where = (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host) +
                            ":" + std::to_string(endpoint.port);
  error_code ec;
  tcp::endpoint local;
  // A literal address needs no look-up; an error here only means the host is treated as a name,
  // and the first address it resolves to is used.
  const auto address = asio::ip::make_address(endpoint.host, ec);
  if (!ec) {
    local = tcp::endpoint(address, endpoint.port);
  } else {
    tcp::resolver resolver(core.io);
    const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec || found.empty()) return std::unexpected("cannot listen on " + where + ": unknown host");
    local = found.begin()->endpoint();
  }
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
  // message.
  core.acceptor.open(local.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(local, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing reports into its own variable, so the cause in `ec` survives.
    error_code ignored;
    core.acceptor.close(ignored);
    return std::unexpected("cannot listen on " + where + ": " + ec.message());
  }
  // Asking the socket gives the real port: with port 0 the system picks one.
  const tcp::endpoint bound = core.acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("cannot listen on " + where + ": " + ec.message());
  return bound.port();
}

void Server::run() {
  Core& core = *state_->core;
  core.guard.emplace(core.io.get_executor());
  if (core.acceptor.is_open()) asio::post(core.io, [&core] { core.accept(); });
  // An exception leaves io.run() without stopping the context, so it can be called again directly;
  // a normal return ends the loop.
  while (true) {
    try {
      core.io.run();
      break;
    } catch (...) {
      // A fault escaped a step of the loop: it is reported and the server goes on.
      core.report_current_exception("the event loop");
    }
  }
  if (core.own_pool) core.own_pool->finish();
  // The copy holds a reference to each connection and stays valid to iterate even if closing one
  // changes the set.
  const std::vector<std::shared_ptr<Connection>> held(core.connections.begin(), core.connections.end());
  for (const auto& connection : held) connection->close_now();
}

void Server::stop() {
  Core& core = *state_->core;
  // The exchange lets only the first call post begin_stop(), which then runs on the loop's thread
  // rather than the caller's.
  if (core.stop_requested.exchange(true)) return;
  asio::post(core.io, [&core] { core.begin_stop(); });
}

void Server::report_faults(FaultReport report) {
  state_->core->fault_report = std::move(report);
}

std::size_t Server::faults() const {
  return state_->core->fault_count.load();
}

}  // namespace kestrova::httpd

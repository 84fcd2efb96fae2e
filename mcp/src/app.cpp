// kestrova-mcp's run: the command line, then the read loop feeding the session and the workers.
#include "app.hpp"

#include "http_server.hpp"
#include "routing.hpp"

#include <kestrova/exit_status.hpp>
#include <kestrova/httpd.hpp>

#include <kestrova_mcp/version.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace kestrova::mcp {

void LineWriter::write(const Json& message) {
  const std::string line = write_json(message) + '\n';
  const std::lock_guard lock(mutex_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

namespace {

constexpr std::string_view LINE_FAILED = "Internal error: the line could not be handled; the server goes on";

}  // namespace

void serve(std::istream& in, Session& session, Calls& calls, LineWriter& writer) {
  // A stream tied to the output would flush it from this thread, outside the writer's lock.
  in.tie(nullptr);
  const Reply write_answer = [&writer](const Json& answer) {
    if (!answer.is_null()) writer.write(answer);
  };
  std::string line;
  while (std::getline(in, line)) {
    // A fault on one line (memory, most likely) costs that line alone; its id is unknown here.
    try {
      LineOutcome outcome = route(session, calls, read_message(line));
      if (Batch* batch = std::get_if<Batch>(&outcome)) {
        run_batch(std::move(*batch), session, calls, [&writer](const Json& answers) {
          if (!answers.empty()) writer.write(answers);
        });
      } else {
        settle(std::move(outcome), calls, write_answer);
      }
    } catch (const std::exception&) {
      writer.write(Session::error_response(nullptr, INTERNAL_ERROR, std::string(LINE_FAILED)));
    }
  }
  calls.end();
}

int run(std::span<const std::string> args, const EnvLookup& env, std::istream& in, std::ostream& out, std::ostream& err,
        HttpTransport& transport, const httpd::StopSignals* stop_signals) {
  const std::string program = program_name(args);
  auto parsed = parse_command_line(args, env);
  if (!parsed) return command_line::print_stop(parsed.error(), "kestrova-mcp", out, err);
  switch (parsed->action) {
    case Action::Version: out << program << ' ' << VERSION_TEXT << '\n'; return SUCCESS_STATUS;
    case Action::Serve: break;
  }
  Settings& settings = parsed->settings;
  // One pool for all the program runs: its tool calls (CALL_WORKERS at once) and, with --listen,
  // the HTTP handlers on threads of their own, one waiting place per connection.
  httpd::WorkerPool pool(CALL_WORKERS + httpd::Limits{}.workers, CALL_QUEUE_CAPACITY + HttpLimits{}.max_connections);
  Calls calls(transport, std::move(settings.base_url), std::move(settings.token), pool, CALL_WORKERS,
              CALL_QUEUE_CAPACITY, err);
  if (settings.listen) {
    if (stop_signals != nullptr) return serve_http(*settings.listen, settings.access, calls, *stop_signals, out, err);
    const httpd::StopSignals own_signals;
    return serve_http(*settings.listen, settings.access, calls, own_signals, out, err);
  }
  Session session(settings.access);
  LineWriter writer(out);
  serve(in, session, calls, writer);
  return SUCCESS_STATUS;
}

}  // namespace kestrova::mcp

// kestrova-mcp's run: the command line, then the read loop feeding the session and the workers.
#include "app.hpp"

#include <kestrova_mcp/version.hpp>

#include <exception>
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

// One line's outcome: answered now, handed to the calls, or nothing.
void handle(std::string_view line, Session& session, Calls& calls, LineWriter& writer) {
  LineOutcome outcome = session.on_line(line);
  if (const Json* message = std::get_if<Json>(&outcome)) {
    writer.write(*message);
  } else if (ToolCall* call = std::get_if<ToolCall>(&outcome)) {
    calls.start(std::move(*call), [&writer](const Json& answer) { writer.write(answer); });
  } else if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome)) {
    calls.cancel(cancellation->request_id);
  }
}

}  // namespace

void serve(std::istream& in, Session& session, Calls& calls, LineWriter& writer) {
  // A stream tied to the output would flush it from this thread, outside the writer's lock.
  in.tie(nullptr);
  std::string line;
  while (std::getline(in, line)) {
    // A fault on one line (memory, most likely) costs that line alone; its id is unknown here.
    try {
      handle(line, session, calls, writer);
    } catch (const std::exception&) {
      writer.write(Session::error_response(nullptr, INTERNAL_ERROR, std::string(LINE_FAILED)));
    }
  }
  calls.end();
}

int run(std::span<const std::string> args, const EnvLookup& env, std::istream& in, std::ostream& out, std::ostream& err,
        HttpTransport& transport) {
  const std::string program = program_name(args);
  auto command_line = parse_command_line(args, env);
  if (!command_line) {
    err << "error: " << command_line.error().message << "\n\n" << usage_hint(program);
    return 64;
  }
  switch (command_line->action) {
    case Action::Help: out << help_text(program); return 0;
    case Action::Version: out << program << ' ' << PROGRAM_VERSION << '\n'; return 0;
    case Action::Serve: break;
  }
  Settings& settings = command_line->settings;
  Session session(settings.access);
  LineWriter writer(out);
  Calls calls(transport, std::move(settings.base_url), std::move(settings.token), CALL_WORKERS, CALL_QUEUE_CAPACITY,
              err);
  serve(in, session, calls, writer);
  return 0;
}

}  // namespace kestrova::mcp

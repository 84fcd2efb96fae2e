// kestrova-mcp's run: the command line, then the read loop feeding the session and the workers.
#include "app.hpp"

#include "call_pool.hpp"
#include "http_server.hpp"

#include <kestrova_mcp/version.hpp>

#include <kestrova/handlers.hpp>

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

void serve(std::istream& in, Session& session, const RestClient& client, LineWriter& writer) {
  // A stream tied to the output would flush it from this thread, outside the writer's lock.
  in.tie(nullptr);
  CallPool pool(CALL_WORKERS, CALL_QUEUE_CAPACITY);
  std::string line;
  while (std::getline(in, line)) {
    LineOutcome outcome = session.on_line(line);
    if (const Json* message = std::get_if<Json>(&outcome)) {
      writer.write(*message);
    } else if (ToolCall* call = std::get_if<ToolCall>(&outcome)) {
      pool.submit([call = std::move(*call), &client, &writer] {
        const Result<Json> result = dispatch_tool(call.name, client, call.arguments);
        writer.write(Session::call_response(call, result));
      });
    }
  }
  pool.finish();
}

int run(std::span<const std::string> args, const EnvLookup& env, std::istream& in, std::ostream& out,
        std::ostream& err, HttpTransport& transport) {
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
  const RestClient client(transport, std::move(settings.base_url), std::move(settings.token));
  if (settings.listen) return serve_http(*settings.listen, settings.access, client, out, err);
  Session session(settings.access);
  LineWriter writer(out);
  serve(in, session, client, writer);
  return 0;
}

}  // namespace kestrova::mcp

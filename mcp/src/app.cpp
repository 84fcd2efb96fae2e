// kestrova-mcp's run: the command line, then the read loop feeding the session and the workers.
#include "app.hpp"

#include "http_server.hpp"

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

// The answers of one batch, written as one array once every member is settled. Members that get
// no answer (notifications, cancelled calls) count as settled; a batch of those writes nothing.
class BatchAnswers {
 public:
  BatchAnswers(std::size_t members, LineWriter& writer) : pending_(members + 1), writer_(&writer) {}

  void settle(const Json& answer) {
    const std::lock_guard lock(mutex_);
    if (!answer.is_null()) answers_.push_back(answer);
    if (--pending_ == 0 && !answers_.empty()) writer_->write(answers_);
  }

 private:
  std::mutex mutex_;
  Json answers_ = Json::array();
  std::size_t pending_;  ///< the members, plus one the reader settles once all are handed out
  LineWriter* writer_;
};

// One message's outcome: answered now (through `reply`), handed to the calls, or nothing.
void handle(LineOutcome outcome, Session& session, Calls& calls, LineWriter& writer, const Reply& reply) {
  if (const Json* message = std::get_if<Json>(&outcome)) {
    reply(*message);
  } else if (ToolCall* call = std::get_if<ToolCall>(&outcome)) {
    if (auto refusal = calls.start(std::move(*call), reply)) reply(*refusal);
  } else if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome)) {
    calls.cancel(cancellation->request_id);
    reply(Json());
  } else if (const Batch* batch = std::get_if<Batch>(&outcome)) {
    auto answers = std::make_shared<BatchAnswers>(batch->messages.size(), writer);
    const Reply settle = [answers](const Json& answer) { answers->settle(answer); };
    for (const Json& member : batch->messages) handle(session.on_batch_member(member), session, calls, writer, settle);
    answers->settle(Json());
  } else {
    reply(Json());
  }
}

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
      handle(session.on_line(line), session, calls, writer, write_answer);
    } catch (const std::exception&) {
      writer.write(Session::error_response(nullptr, INTERNAL_ERROR, std::string(LINE_FAILED)));
    }
  }
  calls.end();
}

int run(std::span<const std::string> args, const EnvLookup& env, std::istream& in, std::ostream& out, std::ostream& err,
        HttpTransport& transport) {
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
  if (settings.listen) return serve_http(*settings.listen, settings.access, calls, out, err);
  Session session(settings.access);
  LineWriter writer(out);
  serve(in, session, calls, writer);
  return SUCCESS_STATUS;
}

}  // namespace kestrova::mcp

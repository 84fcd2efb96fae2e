// What both transports do with a message once it is read.
#include "routing.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace kestrova::mcp {
namespace {

// The answers of one batch, gathered until every member is settled.
class BatchAnswers {
 public:
  // A batch of three starts at 4. The extra count keeps early answers from completing the batch
  // while run_batch is still handing out members.
  BatchAnswers(std::size_t members, BatchDone done) : pending_(members + 1), done_(std::move(done)) {}

  // A null answer lowers the count but adds nothing to the array. Only the call that reaches zero
  // goes on to done_, which runs outside the lock.
  void settle(const Json& answer) {
    Json answers;
    {
      const std::lock_guard lock(mutex_);
      if (!answer.is_null()) answers_.push_back(answer);
      if (--pending_ != 0) return;
      answers = std::move(answers_);
    }
    done_(std::move(answers));
  }

 private:
  std::mutex mutex_;
  Json answers_ = Json::array();
  std::size_t pending_;  ///< the members, plus one the reader settles once all are handed out
  BatchDone done_;
};

}  // namespace

// A request refused by refuse_pending never reaches the session. Other kinds of message skip that
// check.
LineOutcome route(Session& session, Calls& calls, Message message, std::string_view scope) {
  if (message.kind == Kind::Request) {
    if (auto refusal = calls.refuse_pending(*message.id, scope)) return Answer{std::move(*refusal), INVALID_REQUEST};
  }
  return session.on_message(std::move(message));
}

// Every path leads to one reply, since a batch counts on it: null stands for nothing to send. A
// started call replies later; one that start refuses is answered here.
void settle(LineOutcome outcome, Calls& calls, const Reply& reply, std::string_view scope) {
  if (Answer* answer = std::get_if<Answer>(&outcome)) {
    reply(answer->message);
  } else if (ToolCall* call = std::get_if<ToolCall>(&outcome)) {
    if (auto refusal = calls.start(std::move(*call), reply, scope)) reply(*refusal);
  } else if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome)) {
    calls.cancel(cancellation->request_id, scope);
    reply(Json());
  } else {
    reply(Json());
  }
}

void run_batch(Batch batch, Session& session, Calls& calls, BatchDone done, std::string_view scope) {
  // Shared with each member's reply, so the gathered answers outlive this function while calls
  // still run.
  auto answers = std::make_shared<BatchAnswers>(batch.messages.size(), std::move(done));
  const Reply settle_member = [answers](const Json& answer) { answers->settle(answer); };
  for (Json& member : batch.messages) {
    Message message = classify(std::move(member));
    if (message.kind == Kind::Batch) {
      settle(session.on_batch_member(std::move(message)), calls, settle_member, scope);
    } else {
      settle(route(session, calls, std::move(message), scope), calls, settle_member, scope);
    }
  }
  // Releases the extra count. If every member is already settled, or there were none, done runs
  // here.
  answers->settle(Json());
}

}  // namespace kestrova::mcp

// The tool calls of one client: a table of calls by id beside the worker pool.
#include "calls.hpp"

#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include <algorithm>
#include <exception>
#include <stop_token>
#include <utility>

namespace kestrova::mcp {
namespace {

constexpr std::string_view BUSY_MESSAGE =
    "Server busy: every worker is running a call and the queue is full; retry once an earlier call is answered";
constexpr std::string_view NOT_STARTED_MESSAGE = "Call not started: the input ended before a worker was free";
constexpr std::string_view INTERNAL_MESSAGE =
    "Internal error: the call failed inside kestrova-mcp; the server goes on. A call that changes state may have "
    "reached the marketplace: check before retrying";

// Gives every request of one call the call's stop token, so a cancellation reaches the transfer.
class StoppableTransport final : public HttpTransport {
 public:
  StoppableTransport(HttpTransport& inner, std::stop_token stop) : inner_(&inner), stop_(std::move(stop)) {}

  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    HttpRequest stoppable = request;
    stoppable.stop = stop_;
    return inner_->send(stoppable);
  }

 private:
  HttpTransport* inner_;
  std::stop_token stop_;
};

// Compact JSON never holds a raw line feed, so a scope ending in one cannot run into an id.
std::string key_of(std::string_view scope, const std::string& id_text) {
  if (scope.empty()) return id_text;
  std::string key(scope);
  key += '\n';
  key += id_text;
  return key;
}

Json duplicate_id(const Json& id, const std::string& id_text) {
  return Session::error_response(id, INVALID_REQUEST,
                                 "Invalid Request: id " + id_text + " belongs to a call still in progress");
}

}  // namespace

struct Calls::Entry {
  std::stop_source stop;
  bool cancelled = false;
  bool engaged = false;  ///< holds a worker: queued while one was free, or running
};

Calls::Calls(HttpTransport& transport, std::optional<std::string> base_url, std::string token, std::size_t workers,
             std::size_t capacity, std::ostream& diagnostics)
    : transport_(&transport),
      base_url_(std::move(base_url)),
      token_(std::move(token)),
      diagnostics_(&diagnostics),
      workers_(std::max<std::size_t>(workers, 1)),
      capacity_(capacity),
      own_pool_(std::make_unique<httpd::WorkerPool>(workers, capacity + workers)),
      pool_(own_pool_.get()) {}

Calls::Calls(HttpTransport& transport, std::optional<std::string> base_url, std::string token, httpd::WorkerPool& pool,
             std::size_t workers, std::size_t capacity, std::ostream& diagnostics)
    : transport_(&transport),
      base_url_(std::move(base_url)),
      token_(std::move(token)),
      diagnostics_(&diagnostics),
      workers_(std::max<std::size_t>(workers, 1)),
      capacity_(capacity),
      pool_(&pool) {}

Calls::~Calls() {
  end();
}

std::optional<Json> Calls::start(ToolCall call, Reply reply, std::string_view scope) {
  const std::string id_text = write_json(call.id);
  std::string key = key_of(scope, id_text);
  const Json id = call.id;
  auto entry = std::make_shared<Entry>();
  {
    const std::lock_guard lock(mutex_);
    if (in_flight_.contains(key)) return duplicate_id(id, id_text);
    if (admitted_ >= workers_ + capacity_) return Session::error_response(id, SERVER_BUSY, std::string(BUSY_MESSAGE));
    ++admitted_;
    in_flight_.emplace(key, entry);
  }
  httpd::WorkerPool::Task task = [this, key, entry, call = std::move(call), reply = std::move(reply)] {
    run(key, entry, call, reply);
  };
  {
    const std::lock_guard lock(mutex_);
    // Beyond `workers` running, a call waits here, not in the pool, so that the pool's other work
    // (an HTTP server's handlers) never waits behind calls.
    if (engaged_ >= workers_) {
      waiting_.emplace_back(entry, std::move(task));
      return std::nullopt;
    }
    // A worker free now takes this call as soon as its thread wakes: it is this call's already.
    entry->engaged = true;
    ++engaged_;
  }
  pool_->submit(std::move(task));
  return std::nullopt;
}

std::optional<Json> Calls::refuse_pending(const Json& request_id, std::string_view scope) {
  const std::string id_text = write_json(request_id);
  const std::lock_guard lock(mutex_);
  if (!in_flight_.contains(key_of(scope, id_text))) return std::nullopt;
  return duplicate_id(request_id, id_text);
}

void Calls::cancel(const Json& request_id, std::string_view scope) {
  const std::string key = key_of(scope, write_json(request_id));
  const std::lock_guard lock(mutex_);
  const auto found = in_flight_.find(key);
  if (found == in_flight_.end()) return;
  found->second->cancelled = true;
  found->second->stop.request_stop();
  // The id is free again at once; the call, wherever it is, finds itself cancelled.
  in_flight_.erase(found);
}

void Calls::stop_starting() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
}

void Calls::end() {
  std::deque<Waiting> abandoned;
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    abandoned.swap(waiting_);
  }
  // Each is answered NOT_STARTED as a worker reaches it.
  for (Waiting& waiting : abandoned) pool_->submit(std::move(waiting.second));
  wait_until_answered();
  if (own_pool_) own_pool_->finish();
}

void Calls::wait_until_answered() {
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [this] { return admitted_ == 0; });
}

// The worker goes to the call waiting longest: started, or answered NOT_STARTED once the input
// has ended.
void Calls::release(const std::shared_ptr<Entry>& entry) {
  httpd::WorkerPool::Task next;
  {
    const std::lock_guard lock(mutex_);
    if (!entry->engaged) return;
    entry->engaged = false;
    if (waiting_.empty()) {
      --engaged_;
      return;
    }
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    if (ended_) {
      --engaged_;
    } else {
      waiting.first->engaged = true;
    }
    next = std::move(waiting.second);
  }
  pool_->submit(std::move(next));
}

void Calls::forget(const std::string& key, const std::shared_ptr<Entry>& entry) {
  const std::lock_guard lock(mutex_);
  const auto found = in_flight_.find(key);
  if (found != in_flight_.end() && found->second == entry) in_flight_.erase(found);
}

// Any fault inside one call is that call's alone: it is answered with an error and the workers
// go on. A call cancelled while it ran is not answered, whatever it ended with: its reply gets
// null. The worker is counted free again before the answer goes out, so a call sent after the
// answer finds it free.
void Calls::run(const std::string& key, const std::shared_ptr<Entry>& entry, const ToolCall& call, const Reply& reply) {
  // The call counts as in flight until its reply has returned, however it ends.
  struct Settle {
    Calls* calls;
    ~Settle() { calls->settled(); }
  } const settle{this};
  bool cancelled = false;
  bool abandoned = false;
  {
    const std::lock_guard lock(mutex_);
    cancelled = entry->cancelled;
    abandoned = ended_ && !entry->engaged;
    if (!cancelled && !abandoned && !entry->engaged) {
      entry->engaged = true;
      ++engaged_;
    }
  }
  if (cancelled) {
    release(entry);
    reply(Json());
    return;
  }
  Json answer;
  std::string fault;
  if (abandoned) {
    answer = Session::error_response(call.id, NOT_STARTED, std::string(NOT_STARTED_MESSAGE));
  } else {
    try {
      StoppableTransport transport(*transport_, entry->stop.get_token());
      const RestClient client(transport, base_url_, token_);
      answer = Session::call_response(call, call.tool->handler(client, call.arguments));
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
  }
  if (!fault.empty()) {
    answer = Session::error_response(call.id, INTERNAL_ERROR, std::string(INTERNAL_MESSAGE));
    const std::lock_guard lock(mutex_);
    *diagnostics_ << "kestrova-mcp: internal error in a call to " << call.tool->name << ": " << fault << '\n'
                  << std::flush;
  }
  forget(key, entry);
  release(entry);
  {
    const std::lock_guard lock(mutex_);
    if (entry->cancelled) answer = Json();
  }
  try {
    reply(answer);
  } catch (const std::exception& e) {
    const std::lock_guard lock(mutex_);
    *diagnostics_ << "kestrova-mcp: an answer could not be written: " << e.what() << '\n' << std::flush;
  }
}

void Calls::settled() {
  const std::lock_guard lock(mutex_);
  if (--admitted_ == 0) answered_.notify_all();
}

}  // namespace kestrova::mcp

// What both transports do with a message once it is read: refuse an id still in use, start calls,
// apply cancellations, and take a batch apart into one array of answers.
#pragma once

#include "calls.hpp"
#include "session.hpp"

#include <kestrova/json.hpp>

#include <functional>
#include <string_view>

namespace kestrova::mcp {

/// What `message` asks of `session`; a request whose id is that of a call of `scope` still in
/// progress is refused (INVALID_REQUEST naming the id) without the session seeing it.
[[nodiscard]] LineOutcome route(Session& session, Calls& calls, Message message, std::string_view scope = {});

/// Carries out an outcome that is not a batch: an answer goes to `reply` at once, a tool call to
/// `calls` (its answer, or its refusal, reaching `reply` later), a cancellation to `calls`; what
/// needs no answer settles `reply` with null.
void settle(LineOutcome outcome, Calls& calls, const Reply& reply, std::string_view scope = {});

/// Where a batch's answers go, once, when every member is settled: an array of the answers in the
/// order they settled, empty when no member needed one (notifications and cancelled calls alone).
using BatchDone = std::function<void(Json answers)>;

/// Takes a batch apart: each member routed through `session` and settled as above. `done` runs
/// on the thread that settles the last member, which may be this one, before this returns.
void run_batch(Batch batch, Session& session, Calls& calls, BatchDone done, std::string_view scope = {});

}  // namespace kestrova::mcp

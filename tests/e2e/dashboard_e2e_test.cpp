// The sandbox's dashboard side over HTTP: the admin token guarding every data and action route, the
// dashboard's files served from the binary, the review of held payments (through the real kestrova
// binary where an agent is involved), and what the request log tells a person about each call.
#include "sandbox_harness.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

// Compared for equality with what a buyer's get-order prints, like the two texts below, so a
// change of a single word in the sandbox's wording has to be made here too.
constexpr std::string_view HELD_REASON =
    "Payments from this account are held for review by the marketplace before the seller may deliver";
constexpr std::string_view PENDING_NEXT =
    "The money waits in escrow until a reviewer decides: approved, the order becomes paid and the seller "
    "delivers; rejected, the money returns to your wallet and the order awaits payment again";
constexpr std::string_view REJECTED_NEXT =
    "The payment was rejected in review and its money returned to your wallet; the order awaits payment again";
constexpr std::int64_t PHOTO_EDITOR = 6;  // 399.00 CNY, sold by demo_seller
// The same price in cents, 399.00 x 100, because balances and ledger amounts are compared as whole
// cents and never as fractions.
constexpr std::int64_t PHOTO_EDITOR_CENTS = 39900;

// One HTTP answer in the forms the tests compare. A status of 0 means that no answer arrived at
// all, which no expected status equals.
struct Reply {
  int status = 0;
  // Null when the text does not parse as JSON, as with the HTML, script and style files.
  Json body;
  httplib::Headers headers;
  // The body as received, for searching the served files and for comparisons that must match to
  // the byte.
  std::string text;
};

// Sends one call with just the headers given, so a caller decides whether the admin token goes
// along. A method other than GET, DELETE or PUT is sent as a POST, and a GET drops the body.
Reply request(const SandboxProcess& sb, const std::string& method, const std::string& path,
              const httplib::Headers& headers, const std::string& body = "") {
  auto c = sb.client();
  httplib::Result res = method == "GET"      ? c.Get(path, headers)
                        : method == "DELETE" ? c.Delete(path, headers, body, "application/json")
                        : method == "PUT"    ? c.Put(path, headers, body, "application/json")
                                             : c.Post(path, headers, body, "application/json");
  // A failed connection becomes an empty Reply instead of a dereferenced null result, so the
  // caller's status check reports it.
  if (!res) return {};
  auto parsed = read_json(res->body);
  return Reply{res->status, parsed ? *parsed : Json(nullptr), res->headers, res->body};
}

// Builds the whole body of a validation error with a single entry. For example, the parts "body"
// and "note" give a detail list holding one object whose loc is ["body","note"], next to its msg
// and type.
Json problem(std::initializer_list<const char*> loc, const std::string& msg, const std::string& type) {
  Json where = Json::array();
  for (const char* part : loc) where.push_back(part);
  // The outer list is made with Json::array so that detail is a list of one object, whatever the
  // nested braces would otherwise be read as.
  return Json{{"detail", Json::array({Json{{"loc", where}, {"msg", msg}, {"type", type}}})}};
}

// The authorised way in for tests that are not about the token: it adds the admin headers and
// serialises the body.
Reply admin_post(const SandboxProcess& sb, const std::string& path, const Json& body) {
  return request(sb, "POST", path, sb.admin_headers(), write_json(body));
}

// A held buyer's order paid and waiting for review; its id.
std::string held_order(const SandboxProcess& sb) {
  // The failures in this helper are EXPECTs because an ASSERT can only return from a void
  // function. A test therefore goes on after a failed setup and shows the later failures as well.
  const ProcessResult placed = sb.as("held", {"place-order", "--item-id", std::to_string(PHOTO_EDITOR)});
  EXPECT_EQ(placed.status, 0) << placed.err;
  // Without an id in the output this becomes "-1", so the payment below is tried on an order
  // number that was never handed out.
  const std::string id = std::to_string(output_json(placed).value("id", std::int64_t{-1}));
  const ProcessResult paid = sb.as("held", {"pay-order", "--order-id", id});
  EXPECT_EQ(paid.status, 0) << paid.err;
  return id;
}

// Picks out one order's ledger entries as a list of kinds, keeping the ledger's own order. Callers
// expect the newest first, so an approved order reads review_approved, then payment.
Json ledger_kinds_of(const Json& ledger, const std::string& order_id) {
  Json kinds = Json::array();
  for (const Json& entry : ledger.value("entries", Json::array())) {
    // Ledger entries hold the order id as a number while the tests carry it as text, hence the
    // conversion before comparing.
    if (entry["order_id"] == std::stoll(order_id)) kinds.push_back(entry["kind"]);
  }
  return kinds;
}

// A browser keeps the part after '#' to itself and does not send it in the request, so the token
// in this address stays out of the request line.
TEST(Dashboard, ReadyLineCarriesTheDashboardAddressWithTheTokenInTheFragment) {
  // A test starts its own sandbox process, so orders, faults and balances do not carry over from
  // another test. The ready check then ends the test with the startup error before anything is
  // sent.
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  EXPECT_EQ(sb.ready_line().value("dashboard", ""),
            "http://127.0.0.1:" + std::to_string(sb.port()) + "/__sandbox/#token=" + sb.admin_token());
}

// The files carry no data, so they come without the token (a browser cannot send one when it opens
// an address); each is locked down so nothing but the sandbox's own files can load or run.
TEST(Dashboard, ServesItsFilesFromTheBinaryWithoutTheToken) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const struct {
    std::string path;
    std::string media_type;
    std::string contains;
  } files[] = {
      {"/__sandbox/", "text/html; charset=utf-8", "<script src=\"app.js\" defer></script>"},
      {"/__sandbox/app.js", "text/javascript; charset=utf-8", "Authorization: `Bearer ${token}`"},
      {"/__sandbox/app.css", "text/css; charset=utf-8", "font-variant-numeric"},
      {"/__sandbox/openapi.json", "application/json", "\"openapi\": \"3.1.0\""},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const Reply r = request(sb, "GET", file.path, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("Content-Type")->second, file.media_type);
    EXPECT_NE(r.text.find(file.contains), std::string::npos);
    // These files are readable by anyone who can reach the port, so the admin token must not be
    // written into them.
    EXPECT_EQ(r.text.find(sb.admin_token()), std::string::npos);
    const auto policy = r.headers.find("Content-Security-Policy");
    ASSERT_NE(policy, r.headers.end());
    EXPECT_NE(policy->second.find("default-src 'none'; script-src 'self'"), std::string::npos);
  }
  // The redirect to the trailing slash matters because the page loads "app.js" by a relative
  // address: from /__sandbox/ it resolves to /__sandbox/app.js, from /__sandbox it would resolve
  // to /app.js.
  const Reply bare = request(sb, "GET", "/__sandbox", {});
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.headers.find("Location")->second, "/__sandbox/");
  // Sent without a token and still answered 405, not 401: the file routes judge the method without
  // asking for authorisation.
  const Reply posted = request(sb, "POST", "/__sandbox/app.js", {});
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.headers.find("Allow")->second, "GET, HEAD");
}

// First creates something to lose, a held order and one fault, then tries 11 routes with 5 sets of
// headers, 55 calls in all, and finally checks that both are still as they were.
TEST(Dashboard, EveryDataAndActionRouteRefusesAMissingOrWrongTokenAndChangesNothing) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string order = held_order(sb);
  ASSERT_EQ(admin_post(sb, "/__sandbox/faults", Json{{"path", "/api/v1/items"}, {"status", 503}}).status, 201);
  const std::string review = "/__sandbox/orders/" + order + "/review";
  const struct {
    std::string method;
    std::string path;
    std::string body;
  } routes[] = {
      {"POST", "/__sandbox/reset", ""},
      {"GET", "/__sandbox/faults", ""},
      {"POST", "/__sandbox/faults", R"({"path":"/api/v1/wallet","status":500})"},
      {"DELETE", "/__sandbox/faults", ""},
      {"GET", "/__sandbox/requests", ""},
      {"DELETE", "/__sandbox/requests", ""},
      {"GET", "/__sandbox/ledger", ""},
      {"GET", "/__sandbox/orders", ""},
      {"GET", "/__sandbox/wallets", ""},
      {"POST", review, R"({"decision":"approve"})"},
      {"GET", "/__sandbox/no-such-route", ""},
  };
  // The ways to be wrong: no header, the right token with one character too many, a scheme without
  // a token, a valid agent token under its own scheme, and the right admin token under the wrong
  // scheme.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer " + sb.admin_token() + "x"}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Agent " + sb.token("buyer")}},
      {{"Authorization", "Basic " + sb.admin_token()}},
  };
  // One body for all refusals, the unknown route included, so a caller without the token cannot
  // learn from the answer which routes exist.
  const std::string expected = R"({"detail":"Admin token required: authorization: Bearer <admin_token>"})";
  for (const auto& route : routes) {
    for (const auto& headers : refused) {
      SCOPED_TRACE(route.method + " " + route.path);
      const Reply r = request(sb, route.method, route.path, headers, route.body);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.text, expected);
      EXPECT_EQ(r.headers.find("WWW-Authenticate")->second, "Bearer");
    }
  }
  // Nothing was reset, added, cleared or decided.
  EXPECT_EQ(sb.admin("GET", "/__sandbox/faults")["faults"].size(), 1U);
  // Still pending shows two things: the approve call had no effect, and the reset did not remove
  // the order. The fault count of 1 above likewise rules out both a cleared list and an added
  // fault.
  const ProcessResult still = sb.as("held", {"get-order", "--order-id", order});
  EXPECT_EQ(output_json(still)["status"], "pending") << still.err;
}

// Reads the order through the buyer's own get-order, since the explanation is meant for the agent
// that paid and not only for the dashboard.
TEST(Review, AHeldOrderTellsItsBuyerWhyAndWhatHappensNext) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string order = held_order(sb);
  const Json held = output_json(sb.as("held", {"get-order", "--order-id", order}));
  EXPECT_EQ(held["status"], "pending");
  EXPECT_EQ(held["review_reason"], HELD_REASON);
  EXPECT_EQ(held["review_state"], "pending");
  EXPECT_EQ(held["review_next_step"], PENDING_NEXT);
  // An order that never went to review says nothing of one.
  const ProcessResult plain = sb.as("buyer", {"place-order", "--item-id", "5"});
  EXPECT_EQ(output_json(plain)["review_reason"], nullptr);
  EXPECT_EQ(output_json(plain)["review_next_step"], nullptr);
}

// Approval changes the order's state but moves no money to or from the buyer: the escrow taken at
// payment stays held until the seller has delivered.
TEST(Review, ApprovalPaysTheOrderWithItsEscrowKeptAndTheSellerDelivers) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // Taken before the order is placed, because held_order also pays and so already lowers the
  // balance.
  const std::int64_t before = balance_of(sb, "held");
  const std::string order = held_order(sb);

  const Reply approved = admin_post(sb, "/__sandbox/orders/" + order + "/review", Json{{"decision", "approve"}});
  ASSERT_EQ(approved.status, 200) << approved.text;
  EXPECT_EQ(approved.body["status"], "paid");
  EXPECT_EQ(approved.body["payment_held_for_review"], false);
  EXPECT_EQ(approved.body["escrow"],
            (Json{{"amount", 399.0}, {"amount_cents", PHOTO_EDITOR_CENTS}, {"state", "held"}}));
  EXPECT_EQ(approved.body["review_state"], "approved");
  EXPECT_EQ(approved.body["review_next_step"], nullptr);
  // The price has left the wallet once. If approval charged again, the balance would be lower by
  // 79800 cents instead of 39900.
  EXPECT_EQ(balance_of(sb, "held"), before - PHOTO_EDITOR_CENTS);

  const Json ledger = sb.admin("GET", "/__sandbox/ledger");
  EXPECT_EQ(ledger["balanced"], true);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The braces give a list of two strings, and exactly one payment may appear in it.
  EXPECT_EQ(ledger_kinds_of(ledger, order), (Json{"review_approved", "payment"}));

  // Delivery by the real seller agent shows that the approved order is usable as a paid one, not
  // merely labelled so.
  const ProcessResult delivered =
      sb.as("seller", {"deliver-credential", "--order-id", order, "--credential", R"({"licence_key":"K-1"})"});
  EXPECT_EQ(delivered.status, 0) << delivered.err;
  EXPECT_EQ(output_json(delivered)["status"], "delivered");
}

// Rejection has to undo all that the payment did: escrow, payment time, wallet balance and the
// agent's counted spending. The order itself survives and can be paid again.
TEST(Review, RejectionReturnsTheMoneyAndTheSpendingBudgetAndTheOrderAwaitsPaymentAgain) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::int64_t before = balance_of(sb, "held");
  const std::string order = held_order(sb);

  const Reply rejected = admin_post(sb, "/__sandbox/orders/" + order + "/review", Json{{"decision", "reject"}});
  ASSERT_EQ(rejected.status, 200) << rejected.text;
  EXPECT_EQ(rejected.body["status"], "pending_payment");
  EXPECT_EQ(rejected.body["escrow"], (Json{{"amount", 0.0}, {"amount_cents", 0}, {"state", "none"}}));
  EXPECT_EQ(rejected.body["paid_at"], nullptr);
  EXPECT_EQ(balance_of(sb, "held"), before);

  const Json seen = output_json(sb.as("held", {"get-order", "--order-id", order}));
  EXPECT_EQ(seen["review_state"], "rejected");
  EXPECT_EQ(seen["review_next_step"], REJECTED_NEXT);

  const Json ledger = sb.admin("GET", "/__sandbox/ledger");
  EXPECT_EQ(ledger["balanced"], true);
  // The payment entry stays in the ledger and a refund is added after it, so the history is kept
  // while the books still balance.
  EXPECT_EQ(ledger_kinds_of(ledger, order), (Json{"refund", "payment"}));
  const Json wallets = sb.admin("GET", "/__sandbox/wallets");
  // Spending is counted per agent inside a wallet, apart from the wallet's balance, so a correct
  // refund does not prove that the budget came back. The 39900 cents counted at payment must be
  // down to 0 again.
  for (const Json& wallet : wallets["wallets"]) {
    for (const Json& agent : wallet["agents"]) {
      if (agent["agent"] == "held") {
        EXPECT_EQ(agent["spent_cents"], 0) << write_json(agent);
      }
    }
  }

  // Paying again holds it again, with a fresh review.
  const ProcessResult again = sb.as("held", {"pay-order", "--order-id", order});
  EXPECT_EQ(output_json(again)["status"], "pending") << again.err;
  EXPECT_EQ(output_json(again)["review_state"], "pending");
}

// Covers an order in the wrong state, an unknown one, an id that is no number, and bodies that are
// incomplete or carry too much, then confirms that neither order moved.
TEST(Review, RefusesWhatCannotBeDecidedAndChangesNothing) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string held = held_order(sb);
  const ProcessResult placed = sb.as("buyer", {"place-order", "--item-id", "5"});
  const std::string unpaid = std::to_string(output_json(placed).value("id", std::int64_t{-1}));
  const struct {
    std::string path;
    std::string body;
    int status;
    Json answer;  // null: any 422 body
  } cases[] = {
      {"/__sandbox/orders/" + unpaid + "/review", R"({"decision":"approve"})", 422,
       problem({"path", "order_id"}, "order " + unpaid + " is not held for review (status: pending_payment)",
               "value_error.order_not_held")},
      {"/__sandbox/orders/999999/review", R"({"decision":"approve"})", 404, Json{{"detail", "Order not found"}}},
      {"/__sandbox/orders/" + held + "/review", R"({"decision":"approve","note":"x"})", 422,
       problem({"body", "note"}, "extra fields not permitted", "value_error.extra")},
      {"/__sandbox/orders/" + held + "/review", R"({"decision":"maybe"})", 422, nullptr},
      {"/__sandbox/orders/" + held + "/review", "", 422, nullptr},
      {"/__sandbox/orders/abc/review", R"({"decision":"approve"})", 422,
       problem({"path", "order_id"}, "value is not a valid integer", "type_error.integer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = request(sb, "POST", c.path, sb.admin_headers(), c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    // Where an answer is given, the whole body must equal it. For the unknown decision and the
    // empty body only the shape is checked, a list under detail, which leaves their wording free
    // to change.
    EXPECT_EQ(c.answer.is_null() ? r.body["detail"].is_array() : r.body == c.answer, true) << r.text;
  }
  // With a valid token the method is what gets refused, on an order that could be reviewed, and
  // the answer names the one that works.
  const Reply wrong_method = request(sb, "GET", "/__sandbox/orders/" + held + "/review", sb.admin_headers());
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.find("Allow")->second, "POST");

  EXPECT_EQ(output_json(sb.as("held", {"get-order", "--order-id", held}))["status"], "pending");
  EXPECT_EQ(output_json(sb.as("buyer", {"get-order", "--order-id", unpaid}))["status"], "pending_payment");
  // Once decided, a second decision is refused.
  ASSERT_EQ(admin_post(sb, "/__sandbox/orders/" + held + "/review", Json{{"decision", "approve"}}).status, 200);
  // The order is now paid, so it is refused with 422 like the unpaid one: only an order still
  // pending can be decided. A late reject must not pull back money the seller relies on.
  const Reply twice = admin_post(sb, "/__sandbox/orders/" + held + "/review", Json{{"decision", "reject"}});
  EXPECT_EQ(twice.status, 422);
  EXPECT_EQ(output_json(sb.as("held", {"get-order", "--order-id", held}))["status"], "paid");
}

// Each logged call says who made it, how long it took and what kestrova reported for it.
TEST(RequestLog, ShowsTheAgentTheLatencyAndTheErrorAnAgentSaw) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // Makes the wallet call fail in a known way. The 7 in Retry-After comes back in the message
  // checked at the end, and the fault is the first in a fresh sandbox, hence its number 1 there.
  ASSERT_EQ(
      admin_post(
          sb, "/__sandbox/faults",
          Json{{"method", "GET"}, {"path", "/api/v1/wallet"}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}})
          .status,
      201);
  // These five runs must stay in this order and make one logged call each, because the log is
  // matched to them by position. A second call by one of them, such as a retry, would shift the
  // entries.
  const ProcessResult limited = sb.as("buyer", {"get-wallet"});
  const ProcessResult scoped = sb.as("reader", {"place-order", "--item-id", "5"});
  const ProcessResult stranger = sb.kestrova_with_token("not-a-token", {"get-item", "--item-id", "1"});
  const ProcessResult fine = sb.as("reader", {"get-item", "--item-id", "1"});
  const ProcessResult missing = sb.as("reader", {"get-order", "--order-id", "999999"});
  // One run has to succeed, or the loop below would never check how a call without an error is
  // logged.
  ASSERT_EQ(fine.status, 0) << fine.err;

  // Entries come oldest of the five first, so index 0 is the limited wallet call and index 4 the
  // missing order.
  const Json log = sb.admin("GET", "/__sandbox/requests?limit=5")["requests"];
  ASSERT_EQ(log.size(), 5U) << write_json(log);
  const std::vector<const ProcessResult*> runs = {&limited, &scoped, &stranger, &fine, &missing};
  // Parallel to runs. The third is null because its token belongs to no agent, yet the call is
  // logged all the same.
  const Json agents = Json::array({"buyer", "reader", nullptr, "reader", "reader"});
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(write_json(log[i]));
    EXPECT_EQ(log[i]["agent"], agents[i]);
    // Only the type is checked, as the duration differs from run to run.
    EXPECT_TRUE(log[i]["latency_ms"].is_number_integer());
    if (runs[i]->status == 0) {
      // A successful call has no error key at all, rather than one set to null.
      EXPECT_FALSE(log[i].contains("error"));
      continue;
    }
    // The log names exactly the error the agent's own run printed.
    const Json envelope = read_json(runs[i]->err).value_or(Json(nullptr));
    EXPECT_EQ(log[i]["error"], envelope["error"]);
    EXPECT_EQ(log[i]["message"], envelope["message"]);
  }
  EXPECT_EQ(log[0]["message"], "Rate limited. Retry after 7 seconds");
  EXPECT_EQ(log[0]["fault"], 1);
  EXPECT_EQ(log[4]["error"], "ORDER_NOT_FOUND");
}

}  // namespace
}  // namespace kestrova::test

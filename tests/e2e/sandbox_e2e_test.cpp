// kestrova-sandbox driven through the real kestrova binary: the order life cycle, every error class
// with its envelope and exit status, search, listings, messages, limits, persistence, the key file,
// concurrent money moves, signals, the admin API, and raw bad requests that must never crash it.
#include "sandbox_harness.hpp"
#include "temp_dir.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <utility>

namespace kestrova::test {
namespace {

using namespace std::string_literals;

// The leading bytes of each image type, followed by a few bytes of content.
const std::string PNG = "\x89PNG\r\n\x1a\n"s + "\0\0\0\rIHDR";
// The bytes FF D8 FF begin a JPEG file. The s suffix makes the first literal a std::string, so
// that + joins the two pieces; two plain literals cannot be added.
const std::string JPEG = "\xFF\xD8\xFF\xE0"s + "JFIF";

// Orders one piece as the given agent and leaves the order unpaid. It uses EXPECT because an
// ASSERT cannot be used in a function that returns a value, so a refused order is reported but
// does not stop the calling test, which goes on with the id it was handed.
std::int64_t place_order(const SandboxProcess& sb, std::string_view agent, std::int64_t item) {
  const ProcessResult r = sb.as(agent, {"place-order", "--item-id", std::to_string(item)});
  EXPECT_EQ(r.status, 0) << r.err;
  // An answer without an id gives -1, so later calls that use it are refused instead of touching
  // some other order.
  return output_json(r).value("id", std::int64_t{-1});
}

// Keeps the ids in the order of the answer, so comparing the result with a list checks the sorting
// as well as the selection. An answer without an "items" member gives an empty list, which looks
// the same as a search without matches; check the exit status first where that difference matters.
std::vector<std::int64_t> item_ids(const Json& search) {
  std::vector<std::int64_t> ids;
  // The temporary array that value returns is itself the range, so it lives until the loop ends.
  for (const Json& item : search.value("items", Json::array())) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

// Reads the raw bytes, which lets the tests search a SQLite file for text that must not be in it.
// A file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks the sandbox for its own verdict on whether the money adds up, and prints the whole ledger
// when it does not. A missing "balanced" member counts as unbalanced. It belongs at the end of a
// test that moves money or tries to.
void expect_balanced(const SandboxProcess& sb) {
  const Json ledger = sb.admin("GET", "/__sandbox/ledger");
  EXPECT_EQ(ledger.value("balanced", false), true) << write_json(ledger);
}

// Walks one order through pending_payment, paid, delivered and completed, and tries forbidden
// calls at the points where they must fail. The order of the steps matters: each refusal names the
// status the order has at that moment.
TEST(SandboxLifeCycle, OrderGoesFromPaymentThroughEscrowAndDeliveryToTheSeller) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // The balances are taken before anything is ordered, and later checks compare differences with
  // them, so the test does not depend on how much money the seed gives each wallet.
  const std::int64_t buyer_before = balance_of(sb, "buyer");
  const std::int64_t seller_before = balance_of(sb, "seller");

  const ProcessResult placed = sb.as("buyer", {"place-order", "--item-id", "5"});
  ASSERT_EQ(placed.status, 0) << placed.err;
  const Json order = output_json(placed);
  EXPECT_EQ(order["status"], "pending_payment");
  EXPECT_EQ(order["total_cents"], 19900);
  const std::string id = std::to_string(order["id"].get<std::int64_t>());

  const ProcessResult paid = sb.as("buyer", {"pay-order", "--order-id", id});
  ASSERT_EQ(paid.status, 0) << paid.err;
  EXPECT_EQ(output_json(paid)["status"], "paid");
  // The whole object is compared, so the amount must appear both in units and in cents, 199.0 and
  // 19900, and an extra member in the escrow would fail too.
  EXPECT_EQ(output_json(paid)["escrow"], (Json{{"amount", 199.0}, {"amount_cents", 19900}, {"state", "held"}}));
  EXPECT_EQ(balance_of(sb, "buyer"), buyer_before - 19900);
  // The seller's balance must not move yet: between payment and confirmation the 19900 cents sit
  // in escrow, out of the buyer's wallet and not yet in the seller's.
  EXPECT_EQ(balance_of(sb, "seller"), seller_before);

  // The buyer is the right agent here, so only the order's status can be the reason for the
  // refusal. This call has to stand between payment and delivery.
  const ProcessResult early = sb.as("buyer", {"reveal-credential", "--order-id", id});
  EXPECT_EQ(early.status, 9);
  EXPECT_EQ(
      early.err,
      envelope("FORBIDDEN", "Permission denied: No credential has been delivered for this order yet (status: paid)"));
  // The order is already paid at this point, yet the refusal speaks of the buyer and not of the
  // status. That pins the order of the checks: who is asking comes before what state the order is
  // in, so a stranger does not learn the status.
  const ProcessResult stranger = sb.as("held", {"pay-order", "--order-id", id});
  EXPECT_EQ(stranger.status, 9);
  EXPECT_EQ(stranger.err, envelope("FORBIDDEN", "Permission denied: Only the buyer of this order can pay it"));

  const std::string secret = R"({"api_key":"sk-test-4242","note":"rotate monthly"})";
  const ProcessResult delivered = sb.as("seller", {"deliver-credential", "--order-id", id, "--credential", secret});
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  EXPECT_EQ(output_json(delivered)["status"], "delivered");
  EXPECT_EQ(delivered.out.find("sk-test-4242"), std::string::npos) << "the delivery answer must not echo the secret";

  const ProcessResult revealed = sb.as("buyer", {"reveal-credential", "--order-id", id});
  ASSERT_EQ(revealed.status, 0) << revealed.err;
  // Both sides are compared as parsed JSON, so spacing and member order do not matter, only the
  // content.
  EXPECT_EQ(output_json(revealed)["credential"], *read_json(secret));

  const ProcessResult confirmed = sb.as("buyer", {"confirm-order", "--order-id", id});
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(output_json(confirmed)["status"], "completed");
  EXPECT_EQ(output_json(confirmed)["escrow"]["state"], "released");
  // Confirmation is what releases the escrow: the seller gains the full 19900 cents, and the next
  // line shows that the buyer is not charged a second time.
  EXPECT_EQ(balance_of(sb, "seller"), seller_before + 19900);
  EXPECT_EQ(balance_of(sb, "buyer"), buyer_before - 19900);

  // This time the right buyer asks, so the check on the status is reached and names "completed".
  const ProcessResult again = sb.as("buyer", {"pay-order", "--order-id", id});
  EXPECT_EQ(again.status, 9);
  EXPECT_EQ(again.err, envelope("FORBIDDEN", "Permission denied: Order is not awaiting payment (status: completed)"));
  const ProcessResult reread = sb.as("buyer", {"reveal-credential", "--order-id", id});
  EXPECT_EQ(output_json(reread)["credential"], *read_json(secret)) << "a completed order keeps its credential";
  expect_balanced(sb);
}

// A payment held for review is a success for the caller, with exit status 0, but the order becomes
// "pending" and not "paid". The money leaves the wallet at once, while delivery stays closed until
// the order is paid.
TEST(SandboxLifeCycle, PaymentOfAHeldBuyerWaitsAsPendingAndCannotBeDelivered) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::int64_t before = balance_of(sb, "held");
  const std::string id = std::to_string(place_order(sb, "held", 6));

  const ProcessResult paid = sb.as("held", {"pay-order", "--order-id", id});
  ASSERT_EQ(paid.status, 0) << paid.err;
  EXPECT_EQ(output_json(paid)["status"], "pending");
  EXPECT_EQ(output_json(paid)["payment_held_for_review"], true);
  // The full price of item 6, 39900 cents, is taken although the payment is still under review.
  EXPECT_EQ(balance_of(sb, "held"), before - 39900);

  const ProcessResult delivered =
      sb.as("seller", {"deliver-credential", "--order-id", id, "--credential", R"({"key":"x"})"});
  EXPECT_EQ(delivered.status, 9);
  EXPECT_EQ(delivered.err, envelope("FORBIDDEN",
                                    "Permission denied: The buyer's payment is held for review; deliver once the order "
                                    "is paid (status: pending)"));
  expect_balanced(sb);
}

// One refused command and what the agent must see of it. The views may point at string literals,
// which live as long as the program; the message owns its text because some rows build it with
// validation(), and a view of that temporary would dangle.
struct SandboxErrorCase {
  std::string_view name;
  std::string_view agent;  // a demo agent, or a literal token when prefixed with "token:"
  std::vector<std::string> args;
  int status;
  std::string_view code;
  std::string message;
};

// Builds the message for arguments that the server refused: the client's prefix followed by the
// server's list of problems as compact JSON. The text is compared exactly, so member order and
// spacing in the details matter.
std::string validation(std::string_view details) {
  return "Invalid arguments: " + std::string(details);
}

// A quantity is ordered as given or refused before anything is sent: the command line never
// orders one in place of a quantity it cannot read.
TEST(SandboxOrders, AQuantityIsOrderedAsGivenOrRefusedBeforeAnyRequest) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // Counts the orders the sandbox holds, through the admin API, so the count does not depend on
  // what the command line reports about itself.
  const auto orders = [&sb] { return sb.admin("GET", "/__sandbox/orders").value("orders", Json::array()).size(); };
  const std::size_t before = orders();
  // One text is a fraction and the other a number with a trailing letter. A reader that stops at
  // the first character it cannot use would take them as 2 and 3 and order that many.
  for (const std::string text : {"2.5", "3x"}) {
    SCOPED_TRACE(text);
    const ProcessResult r = sb.as("buyer", {"place-order", "--item-id", "5", "--quantity", text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, envelope("INVALID_ARGS", "Invalid arguments: missing or invalid quantity"));
  }
  EXPECT_EQ(orders(), before);
  // An empty request log shows that the refusal came from the command line itself. The orders()
  // calls above went through the admin API, so the log evidently does not record those.
  EXPECT_EQ(sb.admin("GET", "/__sandbox/requests")["requests"], Json::array());

  // The counterpart: a readable quantity goes through and multiplies the price, 3 * 19900 = 59700
  // cents, and exactly one order is added.
  const ProcessResult three = sb.as("buyer", {"place-order", "--item-id", "5", "--quantity", "3"});
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_EQ(output_json(three)["quantity"], 3);
  EXPECT_EQ(output_json(three)["total_cents"], 3 * 19900);
  EXPECT_EQ(orders(), before + 1);
}

// Runs one refused command per row against a single sandbox. Since each of them is refused, no row
// changes what a later one finds. The statuses pair with the codes: 1 for invalid arguments, 2 for
// a bad token, 3 for a missing scope, 4 for an agent limit, 7 for something not found and 9 for a
// forbidden action.
TEST(SandboxErrors, EachErrorClassReachesTheAgentWithItsEnvelopeAndExitStatus) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // A withdrawal of 2000.01 breaks the daily limit too, since 500.01 already does, but must name
  // per_tx_limit: that limit is checked first. Quantity 0 is readable, so it reaches the server
  // and comes back with a "body" location, unlike 2.5 or 3x. The Orbit row expects both problems
  // in one answer, the missing brand and the wrong storage_gb. Its second half uses the raw string
  // delimiter j because the text contains a closing bracket followed by a quote, which would end a
  // plain raw string early.
  const std::vector<SandboxErrorCase> cases = {
      {"unknown token", "token:not-a-token", {"get-wallet"}, 2, "UNAUTHORIZED", "Agent token invalid or expired"},
      {"no token", "token:", {"list-categories"}, 2, "UNAUTHORIZED", "Agent token invalid or expired"},
      {"missing scope",
       "reader",
       {"place-order", "--item-id", "5"},
       3,
       "INSUFFICIENT_SCOPE",
       "Insufficient permissions. Required scope: orders:create"},
      {"withdrawal over the per-transaction limit",
       "buyer",
       {"wallet-withdraw", "--amount", "2000.01"},
       4,
       "AGENT_SANDBOX_LIMIT",
       "Agent sandbox limit exceeded (limit: per_tx_limit)"},
      {"withdrawal over the daily limit",
       "buyer",
       {"wallet-withdraw", "--amount", "500.01"},
       4,
       "AGENT_SANDBOX_LIMIT",
       "Agent sandbox limit exceeded (limit: daily_spend)"},
      {"unknown item", "buyer", {"get-item", "--item-id", "999999"}, 7, "ITEM_NOT_FOUND", "Item not found or delisted"},
      {"unknown order", "buyer", {"get-order", "--order-id", "999999"}, 7, "ORDER_NOT_FOUND", "Order not found"},
      {"unknown conversation",
       "buyer",
       {"get-messages", "--conversation-id", "999999"},
       7,
       "CONVERSATION_NOT_FOUND",
       "Conversation not found"},
      {"quantity below one",
       "buyer",
       {"place-order", "--item-id", "5", "--quantity", "0"},
       1,
       "INVALID_ARGS",
       validation(
           R"([{"loc":["body","quantity"],"msg":"ensure this value is greater than or equal to 1","type":"value_error.number.not_ge"}])")},
      {"empty title",
       "seller",
       {"publish-item", "--title", " ", "--description", "d", "--price", "10", "--category-id", "2"},
       1,
       "INVALID_ARGS",
       validation(
           R"([{"loc":["body","title"],"msg":"ensure this value has at least 1 characters","type":"value_error.any_str.min_length"}])")},
      {"price not positive",
       "seller",
       {"publish-item", "--title", "t", "--description", "d", "--price", "-5", "--category-id", "2"},
       1,
       "INVALID_ARGS",
       validation(
           R"([{"loc":["body","price"],"msg":"ensure this value is greater than 0","type":"value_error.number.not_gt"}])")},
      {"attributes against the category schema",
       "seller",
       {"publish-item", "--title", "Orbit", "--description", "d", "--price", "100", "--category-id", "1",
        "--structured-attributes", R"({"storage_gb":"lots"})"},
       1,
       "INVALID_ARGS",
       validation(
           R"([{"loc":["body","structured_attributes","brand"],"msg":"field required","type":"value_error.missing"},)"
           R"j({"loc":["body","structured_attributes","storage_gb"],"msg":"value is not a valid integer (got string)","type":"type_error.integer"}])j")},
      {"search limit above 100",
       "reader",
       {"search-items", "--limit", "101"},
       1,
       "INVALID_ARGS",
       validation(
           R"([{"loc":["query","limit"],"msg":"ensure this value is less than or equal to 100","type":"value_error.number.not_le"}])")},
      {"editing another seller's item",
       "seller",
       {"update-item", "--item-id", "3", "--title", "mine now"},
       9,
       "FORBIDDEN",
       "Permission denied: Only the seller who owns this item can change it"},
      {"withdrawal beyond the balance",
       "held",
       {"wallet-withdraw", "--amount", "1500"},
       9,
       "FORBIDDEN",
       "Permission denied: Insufficient wallet balance: 1000.00 CNY available, 1500.00 CNY needed"},
  };
  // The prefix "token:" is six characters long, so substr(6) leaves the literal token:
  // "not-a-token" in the first row and an empty token in the second. Other values name a demo
  // agent whose own token is used.
  for (const SandboxErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r =
        c.agent.starts_with("token:") ? sb.kestrova_with_token(c.agent.substr(6), c.args) : sb.as(c.agent, c.args);
    EXPECT_EQ(r.status, c.status);
    // A failed command writes nothing to standard output; the envelope goes to standard error
    // alone, so a script that parses the output does not meet an error there.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, envelope(c.code, c.message));
  }
  // The rows include refused withdrawals, and none of them may leave a half-made booking behind.
  expect_balanced(sb);
}

// Checks the two spending limits apart from each other: per_tx_limit on one payment, and
// balance_limit on the running total of what the agent has paid. All four orders are placed first,
// because the limits apply to paying and not to ordering.
TEST(SandboxErrors, PayOrderHoldsEachAgentToItsSpendingBudget) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // The buyer may pay 2000.00 at once and 2500.00 in all: 1999 + 199 fit, 399 more does not.
  const std::string phone = std::to_string(place_order(sb, "buyer", 31));
  const std::string licence = std::to_string(place_order(sb, "buyer", 5));
  const std::string editor = std::to_string(place_order(sb, "buyer", 6));
  const std::string too_dear = std::to_string(place_order(sb, "buyer", 2));
  // This payment is tried while nothing has been spent, so the total cannot be the reason for the
  // refusal. It also must not count towards the total: the two payments that follow would not fit
  // if it did.
  const ProcessResult over = sb.as("buyer", {"pay-order", "--order-id", too_dear});
  EXPECT_EQ(over.status, 4);
  EXPECT_EQ(over.err, envelope("AGENT_SANDBOX_LIMIT", "Agent sandbox limit exceeded (limit: per_tx_limit)"));
  EXPECT_EQ(sb.as("buyer", {"pay-order", "--order-id", phone}).status, 0);
  EXPECT_EQ(sb.as("buyer", {"pay-order", "--order-id", licence}).status, 0);
  // 199900 + 19900 = 219800 cents are spent by now. Another 39900 would make 259700, above the
  // 250000 allowed, although 39900 alone is far below the limit for one payment.
  const ProcessResult budget = sb.as("buyer", {"pay-order", "--order-id", editor});
  EXPECT_EQ(budget.status, 4);
  EXPECT_EQ(budget.err, envelope("AGENT_SANDBOX_LIMIT", "Agent sandbox limit exceeded (limit: balance_limit)"));
  // A payment refused by a limit leaves the order as it was, still open for payment.
  EXPECT_EQ(output_json(sb.as("buyer", {"get-order", "--order-id", editor}))["status"], "pending_payment");

  // The limit's figures ride along in the detail for agents that read the API directly.
  auto c = sb.client();
  auto res = c.Post("/api/v1/orders/" + editor + "/pay", sb.agent_headers("buyer"), R"({"payment_method":"wallet"})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Here requested_cents is the total the payment would have led to, 219800 + 39900 = 259700, and
  // not the price of this order.
  EXPECT_EQ(*read_json(res->body), (Json{{"detail",
                                          {{"error", "agent_sandbox_limit"},
                                           {"limit", "balance_limit"},
                                           {"limit_cents", 250000},
                                           {"requested_cents", 259700}}}}));
  expect_balanced(sb);
}

// Allows three requests per token and checks the fourth. The calls must all use the same agent,
// because the count is kept for each token.
TEST(SandboxErrors, RateLimitPerTokenAnswersWithRetryAfter) {
  SandboxProcess sb({"--rate-limit", "3", "--latency", "1"});
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sb.as("reader", {"list-categories"}).status, 0) << "request " << i;
  const ProcessResult limited = sb.as("reader", {"list-categories"});
  EXPECT_EQ(limited.status, 6);
  std::smatch m;
  // The match is an ASSERT because m[1] is read next and holds nothing without a match.
  // regex_match covers the whole text, the final line feed included, and m points into
  // limited.err, so that string has to stay alive while m is used.
  ASSERT_TRUE(std::regex_match(
      limited.err, m,
      std::regex(R"(\{"error":"RATE_LIMITED","message":"Rate limited\. Retry after (\d+) seconds"\}\n)")))
      << limited.err;
  const int seconds = std::stoi(m[1]);
  // The wait depends on how much time the earlier calls took, so the test accepts a range from 1
  // to 60 seconds. Zero would tell the agent to retry at once.
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, 60);
  EXPECT_EQ(sb.as("buyer", {"list-categories"}).status, 0) << "another token has its own window";
}

TEST(SandboxCatalogue, SearchFiltersSortsAndLimits) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // A search and its exact answer: ids in the expected order, and the total, which counts the
  // matches before the limit cuts the list.
  struct SearchCase {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::int64_t> ids;
    std::int64_t total;
  };
  // The third-from-last kind of check, a limit, shows why ids and total are separate: three ids
  // come back, while the total still says 32, the whole seeded catalogue. With both bounds at 19
  // an item of exactly that price is found, which would fail if either comparison were strict.
  // These rows depend on the seed, so a change to its prices, titles or dates has to be carried
  // over here.
  const std::vector<SearchCase> cases = {
      {"keyword ignores case, newest first", {"--q", "PIXELON"}, {4, 1}, 2},
      {"keyword with a blank", {"--q", "red bike"}, {14}, 1},
      {"category and price range, cheapest first",
       {"--category-id", "1", "--min-price", "1000", "--max-price", "2500", "--sort", "price_asc"},
       {4, 31, 2},
       3},
      {"dearest first with a limit", {"--sort", "price_desc", "--limit", "3"}, {1, 2, 31}, 32},
      {"price bounds are inclusive", {"--min-price", "19", "--max-price", "19"}, {27}, 1},
      {"nothing matches", {"--q", "no such thing"}, {}, 0},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"search-items"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = sb.as("reader", args);
    // An ASSERT, since reading items from a failed answer would only add misleading failures.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item_ids(output_json(r)), c.ids);
    EXPECT_EQ(output_json(r)["total"], c.total);
  }
  // A score that is not known must come through the command line as null and not be dropped or
  // turned into zero, and the attribute must stay a number and not become text.
  const Json item = output_json(sb.as("reader", {"get-item", "--item-id", "4"}));
  EXPECT_EQ(item["trust_score"], nullptr);
  EXPECT_EQ(item["structured_attributes"], (Json{{"brand", "Pixelon"}, {"storage_gb", 128}}));
  const Json categories = output_json(sb.as("reader", {"list-categories"}));
  EXPECT_EQ(categories["categories"][0]["attribute_schema"]["properties"]["storage_gb"]["type"], "integer");
}

// The words of a shell command line: blanks split them, quotes group them, a backslash before a
// line feed continues the line.
std::vector<std::string> shell_words(std::string_view line) {
  // in_word is kept apart from word so that a pair of quotes with nothing inside still gives an
  // empty argument, while a run of several blanks gives none.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Skips both the backslash and the line feed without ending the word, as a shell does. A
    // backslash before any other character falls through and is kept as it is.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      ++i;
    } else if (c == '\'' || c == '"') {
      // Takes everything up to the matching quote as it stands, so blanks, the other kind of quote
      // and backslashes inside stay part of the word. Quoted and bare pieces that touch join up:
      // --title='Red bike' becomes the one word --title=Red bike. Quotes must come in pairs,
      // because i jumps to the position found here.
      const std::size_t end = line.find(c, i + 1);
      word += line.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == ' ' || c == '\n') {
      // exchange hands the finished word over and leaves an empty one for the next, and the test
      // of in_word keeps repeated blanks from adding empty words.
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // A line that does not end in a blank still has its last word pending here.
  if (in_word) words.push_back(word);
  return words;
}

// The README's example of publishing an item works as written against the sandbox: its category
// is the one whose attribute schema the attributes fit.
TEST(SandboxCatalogue, TheReadmePublishExampleWorks) {
  // KESTROVA_SOURCE_DIR has to be a string literal, since the compiler joins it with the file name
  // that follows.
  const std::string readme = file_text(KESTROVA_SOURCE_DIR "/README.md");
  const std::size_t start = readme.find("kestrova publish-item");
  ASSERT_NE(start, std::string::npos);
  // The loop moves end from line feed to line feed for as long as the character before it is a
  // backslash, so it stops at the end of the last line of the command. If the text ends first, end
  // is npos and the substr below takes all that is left.
  std::size_t end = start;
  while ((end = readme.find('\n', end)) != std::string::npos && readme[end - 1] == '\\') ++end;
  // The view borrows from readme, which is a named variable and outlives it; shell_words returns
  // words that own their text.
  std::vector<std::string> args = shell_words(std::string_view(readme).substr(start, end - start));
  ASSERT_GT(args.size(), 2u);
  // The first word is the program name, which the harness supplies itself.
  args.erase(args.begin());
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const ProcessResult published = sb.as("seller", args);
  ASSERT_EQ(published.status, 0) << published.err;
  const Json item = output_json(published);
  // The list gets a name of its own because find_if returns an iterator into it, and an iterator
  // into a temporary would be left hanging.
  const Json categories = output_json(sb.as("reader", {"list-categories"}))["categories"];
  const auto category =
      std::ranges::find_if(categories, [&item](const Json& c) { return c["id"] == item["category_id"]; });
  ASSERT_NE(category, categories.end()) << write_json(item);
  const Json& schema = (*category)["attribute_schema"];
  ASSERT_TRUE(schema.is_object()) << write_json(*category);
  // Publishing succeeded already; this checks in addition that the category declares each
  // attribute by name, so the example really shows the schema it is meant to fit.
  for (const auto& [name, value] : item["structured_attributes"].items()) {
    EXPECT_TRUE(schema["properties"].contains(name)) << name;
  }
}

// Follows one item from its pictures to its removal, with each step using the ids that the step
// before returned. The prices show the conversion to cents: 2899.5 becomes 289950 and 2799 becomes
// 279900.
TEST(SandboxCatalogue, SellerUploadsPublishesUpdatesAndDelists) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  TempDir dir;
  const auto front = dir.write("front.png", PNG);
  // The extension is in capitals on purpose: the command line has to accept it just like .png.
  const auto back = dir.write("back.JPG", JPEG);
  const ProcessResult uploaded = sb.as("seller", {"upload-image", "--paths", front.string(), "--paths", back.string()});
  ASSERT_EQ(uploaded.status, 0) << uploaded.err;
  const Json images = output_json(uploaded)["image_ids"];
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(images[0].get<std::string>().starts_with("img_"));

  const ProcessResult published =
      sb.as("seller", {"publish-item", "--title", "Orbit X3 512GB", "--description", "Boxed", "--price", "2899.5",
                       "--category-id", "1", "--condition", "new", "--structured-attributes",
                       R"({"brand":"Orbit","storage_gb":512})", "--image-ids", images[0].get<std::string>(),
                       "--image-ids", images[1].get<std::string>()});
  ASSERT_EQ(published.status, 0) << published.err;
  const Json item = output_json(published);
  EXPECT_EQ(item["price_cents"], 289950);
  // The same list comes back, so the item keeps the images in the order in which they were given.
  EXPECT_EQ(item["image_ids"], images);
  EXPECT_EQ(item["trust_score"], nullptr);
  const std::string id = std::to_string(item["id"].get<std::int64_t>());

  // The id has the usual img_ prefix but belongs to no upload. The form of an id is not enough;
  // the server has to know it, and the answer says which one it did not.
  const ProcessResult foreign_image =
      sb.as("seller", {"update-item", "--item-id", id, "--image-ids", "img_0000000000000000"});
  EXPECT_EQ(foreign_image.status, 1);
  EXPECT_NE(foreign_image.err.find("unknown image id: img_0000000000000000"), std::string::npos) << foreign_image.err;

  const ProcessResult updated = sb.as("seller", {"update-item", "--item-id", id, "--price", "2799"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(output_json(updated)["price_cents"], 279900);
  // An update changes only what it names: the new price is in, the title given at publishing is
  // still there.
  EXPECT_EQ(output_json(updated)["title"], "Orbit X3 512GB");
  // Without a sort option the newest item comes first, so a limit of one returns the item just
  // published.
  EXPECT_EQ(item_ids(output_json(sb.as("reader", {"search-items", "--limit", "1"}))),
            std::vector<std::int64_t>{std::stoll(id)});

  const ProcessResult delisted = sb.as("seller", {"delist-item", "--item-id", id});
  ASSERT_EQ(delisted.status, 0) << delisted.err;
  EXPECT_EQ(output_json(delisted), (Json{{"item_id", std::stoll(id)}, {"status", "delisted"}}));
  // A delisted item has to vanish from each way in: reading, searching, ordering, and delisting it
  // a second time, which answers "not found" with status 7 and does not count as a success.
  const ProcessResult gone = sb.as("reader", {"get-item", "--item-id", id});
  EXPECT_EQ(gone.status, 7);
  EXPECT_EQ(gone.err, envelope("ITEM_NOT_FOUND", "Item not found or delisted"));
  EXPECT_EQ(output_json(sb.as("reader", {"search-items", "--q", "Orbit X3"}))["total"], 0);
  EXPECT_EQ(sb.as("buyer", {"place-order", "--item-id", id}).status, 7);
  EXPECT_EQ(sb.as("seller", {"delist-item", "--item-id", id}).status, 7);
}

// Three messages are written in a known order and read back in two pages, so the page size of two
// leaves exactly one message for the second page.
TEST(SandboxMessages, ContactSendAndReadNewestFirstWithACursor) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const ProcessResult contacted = sb.as("buyer", {"contact-seller", "--item-id", "10", "--message", "Region free?"});
  ASSERT_EQ(contacted.status, 0) << contacted.err;
  const Json started = output_json(contacted);
  EXPECT_EQ(started["created"], true);
  const std::string conversation = std::to_string(started["conversation_id"].get<std::int64_t>());

  // Contacting the seller again about the same item adds a message to the existing conversation
  // and returns its id, so "Hello?" turns up below between the first message and the seller's
  // answer.
  const ProcessResult again = sb.as("buyer", {"contact-seller", "--item-id", "10", "--message", "Hello?"});
  EXPECT_EQ(output_json(again)["conversation_id"], started["conversation_id"]) << "one conversation per item and buyer";
  ASSERT_EQ(
      sb.as("seller", {"send-message", "--conversation-id", conversation, "--content", "Yes, any region."}).status, 0);

  const ProcessResult newest = sb.as("reader", {"get-messages", "--conversation-id", conversation, "--limit", "2"});
  ASSERT_EQ(newest.status, 0) << newest.err;
  const Json page = output_json(newest);
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["body"]["text"], "Yes, any region.");
  EXPECT_EQ(page["messages"][1]["body"]["text"], "Hello?");
  // Two of three messages are shown, so more remain. next_before is the cursor for the following
  // page.
  EXPECT_EQ(page["has_more"], true);
  // The cursor is handed back exactly as it came. The page must start just below the last message
  // already seen: only "Region free?" is left, with neither a repeat nor a gap.
  const ProcessResult older = sb.as("reader", {"get-messages", "--conversation-id", conversation, "--before",
                                               page["next_before"].get<std::string>()});
  ASSERT_EQ(older.status, 0) << older.err;
  EXPECT_EQ(output_json(older)["messages"].size(), 1u);
  EXPECT_EQ(output_json(older)["messages"][0]["body"]["text"], "Region free?");
  EXPECT_EQ(output_json(older)["has_more"], false);

  const Json listed = output_json(sb.as("reader", {"list-conversations"}));
  ASSERT_EQ(listed["conversations"].size(), 2u) << "the seeded conversation and the new one";
  // The conversation with the latest message comes first, ahead of the seeded one, and carries
  // that message as its preview.
  EXPECT_EQ(listed["conversations"][0]["id"], started["conversation_id"]);
  EXPECT_EQ(listed["conversations"][0]["last_message"]["body"]["text"], "Yes, any region.");

  // The outsider's token is a valid one, so the refusal rests on not taking part in this
  // conversation and gives status 9, not 2.
  const ProcessResult outsider = sb.as("held", {"send-message", "--conversation-id", conversation, "--content", "hi"});
  EXPECT_EQ(outsider.status, 9);
  EXPECT_EQ(outsider.err, envelope("FORBIDDEN", "Permission denied: You are not a participant in this conversation"));
  const ProcessResult empty = sb.as("buyer", {"send-message", "--conversation-id", conversation, "--content", ""});
  EXPECT_EQ(empty.status, 1);
  // A cursor that is not one the server could have given is an argument error; it must not be
  // ignored, which would silently show the first page again.
  const ProcessResult bad_cursor =
      sb.as("buyer", {"get-messages", "--conversation-id", conversation, "--before", "yesterday"});
  EXPECT_EQ(bad_cursor.status, 1);
}

// Runs two sandboxes one after the other on the same files. The first leaves an order in the
// delivered state with a sealed credential; the second has to find the order, the balance and the
// credential again.
TEST(SandboxState, ADatabaseFileResumesOrdersWalletsAndSealedCredentials) {
  TempDir dir;
  const std::string db = (dir.path() / "state.db").string();
  const std::string secret = R"({"licence":"KEY-7HQ2-PLAINTEXT"})";
  std::string order;
  std::int64_t balance = 0;
  {
    // The inner scope ends the first process before the files are looked at and before the second
    // one opens them.
    SandboxProcess sb({"--db", db});
    ASSERT_TRUE(sb.ready()) << sb.startup_error();
    order = std::to_string(place_order(sb, "buyer", 5));
    ASSERT_EQ(sb.as("buyer", {"pay-order", "--order-id", order}).status, 0);
    ASSERT_EQ(sb.as("seller", {"deliver-credential", "--order-id", order, "--credential", secret}).status, 0);
    // Noted after the payment, so the comparison later would catch both a lost payment and a
    // wallet filled again from the seed.
    balance = balance_of(sb, "buyer");
    EXPECT_EQ(sb.stop(SIGTERM), 0);
  }
  struct stat info {};
  ASSERT_EQ(::stat((db + ".key").c_str(), &info), 0);
  // The mask drops the bits for the file type and leaves the permissions: reading and writing for
  // the owner, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(file_text(db).find("KEY-7HQ2-PLAINTEXT"), std::string::npos) << "the credential is stored sealed only";

  SandboxProcess resumed({"--db", db});
  ASSERT_TRUE(resumed.ready()) << resumed.startup_error();
  EXPECT_EQ(output_json(resumed.as("buyer", {"get-order", "--order-id", order}))["status"], "delivered");
  EXPECT_EQ(balance_of(resumed, "buyer"), balance);
  const ProcessResult revealed = resumed.as("buyer", {"reveal-credential", "--order-id", order});
  ASSERT_EQ(revealed.status, 0) << revealed.err;
  // This can succeed only if the key survived the restart in the .key file, since the database
  // holds the credential in sealed form.
  EXPECT_EQ(output_json(revealed)["credential"], *read_json(secret));
  expect_balanced(resumed);
}

// Prepares one database that holds a sealed credential, then damages the key in a different way
// for each copy. The sealed credential matters: with it a new key cannot simply take the place of
// a lost one, because the credential could no longer be read.
TEST(SandboxState, RefusesAKeyFileItCannotTrust) {
  TempDir dir;
  const auto original = dir.path() / "state.db";
  {
    SandboxProcess sb({"--db", original.string()});
    ASSERT_TRUE(sb.ready()) << sb.startup_error();
    const std::string order = std::to_string(place_order(sb, "buyer", 5));
    ASSERT_EQ(sb.as("buyer", {"pay-order", "--order-id", order}).status, 0);
    ASSERT_EQ(sb.as("seller", {"deliver-credential", "--order-id", order, "--credential", R"({"k":"v"})"}).status, 0);
    // The process is stopped first, so that the files are copied while nobody writes to them.
    ASSERT_EQ(sb.stop(), 0);
  }
  struct KeyCase {
    std::string_view name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(const std::filesystem::path& key);
    std::string_view complaint;
  };
  // Mode 0640 opens the key to the group only and 0604 to others only, so each half of the
  // permission check is tested alone. The truncated key keeps 16 of its 32 bytes.
  const KeyCase cases[] = {
      {"readable by the group", [](const std::filesystem::path& key) { ::chmod(key.c_str(), 0640); },
       "accessible to group or others"},
      {"readable by everyone", [](const std::filesystem::path& key) { ::chmod(key.c_str(), 0604); },
       "accessible to group or others"},
      {"missing while credentials are sealed", [](const std::filesystem::path& key) { std::filesystem::remove(key); },
       "is missing"},
      {"truncated", [](const std::filesystem::path& key) { std::filesystem::resize_file(key, 16); }, "byte key"},
  };
  // Each case works on its own copy, so the damage of one does not reach the next. The key has to
  // be copied under the new name as well, because the sandbox looks for it at the database path
  // plus ".key".
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir.path() / (std::string(c.name) + ".db");
    std::filesystem::copy_file(original, copy);
    std::filesystem::copy_file(original.string() + ".key", copy.string() + ".key");
    c.spoil(copy.string() + ".key");
    const ProcessResult r = run_process(KESTROVA_SANDBOX_BINARY, {"--db", copy.string()});
    EXPECT_EQ(r.status, 1);
    // Without output there is no ready line either, so a caller waiting for one does not take the
    // failed start for a running sandbox.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
  }
}

// Here there is a key file with nothing in it but no database yet, so no credential depends on a
// key and a fresh one may be written. This is the opposite of the test above, where a missing or
// short key must stop the start.
TEST(SandboxState, AnEmptyKeyFileLeftByAnInterruptedStartIsReplacedWhileNothingIsSealed) {
  TempDir dir;
  const auto db = dir.path() / "state.db";
  const auto key = dir.path() / "state.db.key";
  { std::ofstream(key.string()).flush(); }
  ::chmod(key.c_str(), 0600);
  SandboxProcess sb({"--db", db.string()});
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // A full key has 32 bytes; the file had none before the start.
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The order in which a directory is listed is not specified, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.db", "state.db.key"})) << "no temporary file is left behind";
}

// Turns a database back into the form earlier versions wrote: agent tokens in clear, mode 0644.
void store_tokens_in_clear(const std::string& db, const Json& tokens) {
  // The sandbox must not be running on this file. A failed ASSERT returns from this helper only
  // and not from the test that called it, which therefore checks the effect itself afterwards.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE agents RENAME COLUMN token_sha256 TO token", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  // The column holds hashes after the rename, so each one is overwritten with the clear token of
  // the same agent. Names and tokens are put into the SQL as they are and must not contain a
  // single quote.
  for (const auto& [name, token] : tokens.items()) {
    const std::string sql = "UPDATE agents SET token = '" + token.get<std::string>() + "' WHERE name = '" + name + "'";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  }
  sqlite3_close(raw);
  ::chmod(db.c_str(), 0644);
}

// Looks at the file twice: as the sandbox creates it, and after a start on a file in the older
// form. Both times it must have mode 0600 and no agent token anywhere in its bytes.
TEST(SandboxState, TheDatabaseFileIsPrivateAndKeepsNoAgentToken) {
  TempDir dir;
  const std::string db = (dir.path() / "state.db").string();
  Json tokens;
  {
    SandboxProcess sb({"--db", db});
    ASSERT_TRUE(sb.ready()) << sb.startup_error();
    // Copied out, because the tokens are needed after this sandbox is gone.
    tokens = sb.ready_line()["tokens"];
    ASSERT_EQ(sb.stop(), 0);
  }
  const auto expect_private_without_tokens = [&](std::string_view when) {
    SCOPED_TRACE(when);
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Searching the raw bytes goes further than a query: it would also find a token left behind in
    // a part of the file that no table uses any more.
    const std::string bytes = file_text(db);
    for (const auto& [name, token] : tokens.items()) {
      EXPECT_EQ(bytes.find(token.get<std::string>()), std::string::npos) << name << "'s token is in the file";
    }
  };
  expect_private_without_tokens("created");

  store_tokens_in_clear(db, tokens);
  // Makes sure that the file really holds a clear token now. Without this, the final check could
  // pass merely because the conversion had done nothing.
  ASSERT_NE(file_text(db).find(tokens["buyer"].get<std::string>()), std::string::npos);
  {
    SandboxProcess sb({"--db", db});
    ASSERT_TRUE(sb.ready()) << sb.startup_error();
    // The tokens are no longer stored, yet the ready line has to name the same ones as at the
    // first start.
    EXPECT_EQ(sb.ready_line()["tokens"], tokens) << "the ready line still names every demo agent's token";
    // The old token still opens the wallet after the change of form, and the next check shows that
    // an unknown one is still turned away.
    const ProcessResult wallet = sb.as("buyer", {"get-wallet"});
    EXPECT_EQ(wallet.status, 0) << wallet.err;
    EXPECT_EQ(sb.kestrova_with_token("not-a-token", {"get-wallet"}).status, 2);
    ASSERT_EQ(sb.stop(), 0);
  }
  expect_private_without_tokens("opened after an earlier version kept tokens in clear");
}

// Writes a seed with one buyer, one seller and cheap items, without agent limits, so that only the
// wallet balance stops the money moves.
std::filesystem::path contention_seed(const TempDir& dir) {
  // Twenty items at 1000 cents each cost 20000 in all, twice the buyer's wallet of 10000, so the
  // payments alone are enough to run it dry.
  Json items = Json::array();
  for (int i = 1; i <= 20; ++i) {
    items.push_back(Json{{"id", i},
                         {"seller_id", 2},
                         {"category_id", 1},
                         {"title", "Code " + std::to_string(i)},
                         {"description", "d"},
                         {"price_cents", 1000},
                         {"trust_score", nullptr},
                         {"created_at", "2025-01-01T00:00:00Z"}});
  }
  // The scopes cover what the test does: ordering, paying, withdrawing and reading the balance.
  // Without them calls would fail for lack of permission and not for lack of money.
  const Json scopes = {"items:read", "orders:read", "orders:create", "payment:spend", "payment:withdraw"};
  // The seller starts with 0 cents, so all the money in this seed is the buyer's 10000. That is
  // the number the ledger has to show at the end.
  const Json seed{
      {"users",
       {{{"id", 1}, {"username", "b"}, {"wallet_cents", 10000}}, {{"id", 2}, {"username", "s"}, {"wallet_cents", 0}}}},
      {"agents",
       {{{"name", "buyer"}, {"token", "t-buyer"}, {"user_id", 1}, {"scopes", scopes}, {"limits", Json::object()}}}},
      {"categories", {{{"id", 1}, {"name", "Codes"}, {"attribute_schema", nullptr}}}},
      {"items", items}};
  return dir.write("seed.json", write_json(seed));
}

// Forty commands compete for money that covers only part of them. Which ones win is left to
// chance; the test checks only what has to hold in each outcome: the balance is not negative, the
// successes add up to what left the wallet, and the ledger total is unchanged.
TEST(SandboxMoney, ConcurrentPaymentsAndWithdrawalsNeverCreateOrLoseACent) {
  TempDir dir;
  // The directory is declared before the sandbox, so it is destroyed after it and the database is
  // not removed under a running process.
  SandboxProcess sb({"--seed", contention_seed(dir).string(), "--db", (dir.path() / "money.db").string()});
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  std::vector<std::string> orders;
  // The orders are placed before the race, one after another, so that only payments and
  // withdrawals compete.
  for (int item = 1; item <= 20; ++item) orders.push_back(std::to_string(place_order(sb, "buyer", item)));

  // 20 payments of 10.00 and 20 withdrawals of 5.00 race for a wallet of 100.00.
  std::vector<ProcessResult> results(40);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element of results, whose size is fixed beforehand, so no lock is
    // needed. The index is captured by value because the loop goes on changing it. Even calls pay
    // and odd ones withdraw; i / 2 turns 0, 2, ... 38 into the orders 0 to 19, each paid by one
    // thread.
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? sb.as("buyer", {"pay-order", "--order-id", orders[i / 2]})
                              : sb.as("buyer", {"wallet-withdraw", "--amount", "5"});
    });
  }
  // The joins make the results visible to this thread; reading them earlier would be a race.
  for (std::thread& t : threads) t.join();

  std::int64_t spent = 0;
  int refused = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const ProcessResult& r = results[i];
    if (r.status == 0) {
      spent += i % 2 == 0 ? 1000 : 500;
    } else {
      ++refused;
      // Lack of money is the only accepted reason. A locked database or a server error would show
      // as another status or message and fail here.
      EXPECT_EQ(r.status, 9) << r.err;
      EXPECT_NE(r.err.find("Insufficient wallet balance"), std::string::npos) << r.err;
    }
  }
  // The payments ask for 200.00 and the withdrawals for 100.00. If none were refused, the wallet
  // would have paid out money it did not have.
  EXPECT_GT(refused, 0) << "the calls ask for 300.00 from 100.00";
  const std::int64_t left = balance_of(sb, "buyer");
  EXPECT_GE(left, 0);
  // Compares the commands' own reports with the wallet. It would catch a debit whose caller was
  // told it failed, and a success that took no money.
  EXPECT_EQ(spent, 10000 - left);
  const Json ledger = sb.admin("GET", "/__sandbox/ledger");
  // The total still equals the seed's although the wallet has shrunk, so the ledger has to count
  // money in escrow and money withdrawn along with the balances.
  EXPECT_EQ(ledger["total_cents"], 10000);
  EXPECT_EQ(ledger["seed_total_cents"], 10000);
}

// A signal is the normal way to end the sandbox, so it must exit with 0 and not die from the
// signal. Each signal gets a fresh process, because the first one has ended after stop().
TEST(SandboxProcessLife, StopsCleanlyOnEitherSignal) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo == SIGINT ? "SIGINT" : "SIGTERM");
    SandboxProcess sb;
    ASSERT_TRUE(sb.ready()) << sb.startup_error();
    EXPECT_EQ(sb.as("reader", {"ping"}).status, 0);
    EXPECT_EQ(sb.stop(signo), 0) << sb.child().error_output();
    EXPECT_EQ(sb.child().rest_of_output(), "") << "the ready line is the only output";
  }
}

// The ready line is what a caller reads to reach the sandbox, so the address and the demo tokens
// in it are compared exactly. The second part checks which status a start ends with when there is
// nothing to run.
TEST(SandboxProcessLife, ReadyLineNamesTheApiAndTheDemoAgents) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const Json& ready = sb.ready_line();
  EXPECT_EQ(ready["base_url"], "http://127.0.0.1:" + std::to_string(sb.port()) + "/api");
  EXPECT_EQ(ready["tokens"], (Json{{"buyer", "sandbox-test-buyer-token"},
                                   {"held", "sandbox-test-held-token"},
                                   {"reader", "sandbox-test-reader-token"},
                                   {"seller", "sandbox-test-seller-token"}}));
  EXPECT_EQ(sb.admin_token().size(), 48u);
  SandboxProcess other;
  ASSERT_TRUE(other.ready()) << other.startup_error();
  EXPECT_NE(other.admin_token(), sb.admin_token()) << "the admin token is drawn anew at each start";
  // Both processes are running at the same time, so each has to pick a port of its own.
  EXPECT_NE(other.port(), sb.port());

  struct UsageCase {
    std::string_view name;
    std::vector<std::string> args;
    int status;
  };
  // A command line that cannot be used gives 64. The unreadable seed gives 1, because the options
  // themselves are fine and the start fails only later.
  const UsageCase usage[] = {{"help", {"--help"}, 0},
                             {"unknown option", {"--colour"}, 64},
                             {"port out of range", {"--port", "70000"}, 64},
                             {"missing value", {"--db"}, 64},
                             {"unreadable seed", {"--seed", "/nonexistent/seed.json"}, 1}};
  for (const UsageCase& c : usage) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_process(KESTROVA_SANDBOX_BINARY, c.args).status, c.status);
  }
}

// The sandbox's options in the shared parser: its help layout and its usage errors.
TEST(SandboxCommandLine, HelpAndUsageErrorsInTheSharedLayout) {
  const ProcessResult help = run_process(KESTROVA_SANDBOX_BINARY, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("A local Tarvenna marketplace on 127.0.0.1 for rehearsals, demos and tests."))
      << help.out;
  // Compared as one block, so the columns, the wrapped second line of --db and the order of the
  // options are pinned along with the words.
  EXPECT_NE(help.out.find("\nUsage: kestrova-sandbox [OPTIONS]\n\nOptions:\n"
                          "      --port <N>        port on 127.0.0.1 (default 0: any free port)\n"
                          "      --db <PATH>       keep state in this SQLite file, and the credential key in PATH.key\n"
                          "                        (default: in memory, gone at exit)\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  -h, --help            Print help\n\nAdmin API"), std::string::npos) << help.out;

  // Each usage error ends with these lines, so the table holds only the part that differs.
  const std::string tail = "\nUsage: kestrova-sandbox [OPTIONS]\n\nFor more information, try '--help'.\n";
  // The rows cover both ways of giving a value, apart and after an equals sign. In "--port -1" the
  // -1 is taken as the value, and refused by its range, and not read as another option. 60001 is
  // one above the highest latency allowed. A repeated option is an error, so neither of the two
  // values wins silently.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--prot", "80"}, "error: unexpected argument '--prot' found\n\n  tip: a similar argument exists: '--port'\n"},
      {{"--port", "-1"}, "error: invalid value '-1' for '--port <N>': expected 0 to 65535\n"},
      {{"--latency=60001"}, "error: invalid value '60001' for '--latency <MS>': expected 0 to 60000\n"},
      {{"--seed="}, "error: empty value for '--seed <FILE>'\n"},
      {{"--db"}, "error: a value is required for '--db <PATH>' but none was supplied\n"},
      {{"--rate-limit", "1", "--rate-limit", "2"},
       "error: the argument '--rate-limit <N>' cannot be used multiple times\n"},
  };
  for (const auto& [args, lines] : refused) {
    SCOPED_TRACE(args.front());
    const ProcessResult result = run_process(KESTROVA_SANDBOX_BINARY, args);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines + tail);
  }
}

// Tests the separation in both directions: agent tokens do not open the admin API under either
// scheme, and the admin token does not work as an agent token.
TEST(SandboxAdmin, OnlyTheAdminTokenOpensTheAdminApi) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  auto c = sb.client();
  // The last row is the right token with one character added, which a comparison of only the first
  // characters would let through.
  const std::pair<std::string_view, httplib::Headers> refused[] = {
      {"no header", {}},
      {"an agent token", {{"Authorization", "Agent " + sb.token("buyer")}}},
      {"an agent token as bearer", {{"Authorization", "Bearer " + sb.token("buyer")}}},
      {"a wrong bearer", {{"Authorization", "Bearer " + sb.admin_token() + "0"}}},
  };
  for (const auto& [name, headers] : refused) {
    SCOPED_TRACE(name);
    auto res = c.Get("/__sandbox/requests", headers);
    // The result is false when no answer arrived at all, and reading the status would then not be
    // possible.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  const ProcessResult admin_as_agent = sb.kestrova_with_token(sb.admin_token(), {"list-categories"});
  EXPECT_EQ(admin_as_agent.status, 2) << "the admin token is no agent token";
  EXPECT_TRUE(sb.admin("GET", "/__sandbox/requests").contains("requests"));
}

// Plants one fault at a time and checks what the command line makes of it. The client must not
// retry by itself here: each fault serves a single request, so a second attempt would get a normal
// answer and hide the error that the case expects.
TEST(SandboxAdmin, InjectedFaultsReachTheAgentAsTheClientMapsThem) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  struct FaultCase {
    std::string_view name;
    Json fault;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<FaultCase> cases = {
      {"server error once",
       {{"method", "GET"}, {"path", "/api/v1/wallet"}, {"status", 503}, {"body", "down"}},
       {"get-wallet"},
       8,
       envelope("SERVER_ERROR", "Platform error. Please retry later")},
      {"rate limit with the server's wording",
       {{"path", "/api/v1/categories"}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}},
       {"list-categories"},
       6,
       envelope("RATE_LIMITED", "Rate limited. Retry after 7 seconds")},
      {"sandbox limit in another dialect",
       {{"path", "/api/v1/orders/*"},
        {"status", 403},
        {"body", {{"detail", {{"error", "sandbox_limit"}, {"limit", 5000}}}}}},
       {"get-order", "--order-id", "1"},
       4,
       envelope("AGENT_SANDBOX_LIMIT", "Agent sandbox limit exceeded (limit: 5000)")},
      {"connection closed mid-body",
       {{"method", "GET"}, {"path", "/api/v1/items"}, {"close_mid_body", true}},
       {"search-items"},
       8,
       envelope("SERVER_ERROR", "Platform error. Please retry later")},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json added = sb.admin("POST", "/__sandbox/faults", c.fault);
    ASSERT_TRUE(added.contains("id")) << write_json(added);
    const ProcessResult hit = sb.as("buyer", c.args);
    EXPECT_EQ(hit.status, c.status);
    EXPECT_EQ(hit.err, c.err);
    // Only the difference is checked, so a row need not say what the marketplace itself would
    // answer to its command.
    const ProcessResult after = sb.as("buyer", c.args);
    EXPECT_NE(after.status, c.status) << "a fault for one request is spent after it";
  }
  // A delay alone lets the marketplace answer after it.
  const Json delayed = sb.admin("POST", "/__sandbox/faults", Json{{"path", "/api/v1/wallet"}, {"delay_ms", 20}});
  ASSERT_TRUE(delayed.contains("id")) << write_json(delayed);
  const ProcessResult slow = sb.as("buyer", {"get-wallet"});
  EXPECT_EQ(slow.status, 0) << slow.err;
  // With limit=1 the log returns just the latest request, the slow one. It names the fault that
  // delayed it, while its status is the marketplace's own 200.
  const Json last = sb.admin("GET", "/__sandbox/requests?limit=1")["requests"][0];
  EXPECT_EQ(last["fault"], delayed["id"]);
  EXPECT_EQ(last["status"], 200);

  // A fault that would do nothing is refused with a reason. The empty list afterwards shows that
  // it was not stored, and that the faults used above are gone.
  const Json bad = sb.admin("POST", "/__sandbox/faults", Json{{"path", "/api/v1/wallet"}});
  EXPECT_EQ(bad["detail"][0]["msg"], "a fault needs a status, a delay_ms or close_mid_body");
  EXPECT_EQ(sb.admin("GET", "/__sandbox/faults")["faults"], Json::array());
}

// Sends exactly four requests and reads the last four entries, oldest first: index 0 is the
// search, 1 the order, 2 the payment and 3 the delivery.
TEST(SandboxAdmin, RequestLogShowsWhatWasSentWithSecretsMasked) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  ASSERT_EQ(sb.as("reader", {"search-items", "--q", "red bike", "--limit", "20"}).status, 0);
  const std::string order = std::to_string(place_order(sb, "buyer", 5));
  ASSERT_EQ(sb.as("buyer", {"pay-order", "--order-id", order}).status, 0);
  ASSERT_EQ(sb.as("seller", {"deliver-credential", "--order-id", order, "--credential", R"({"pin":"9911"})"}).status,
            0);

  const Json log = sb.admin("GET", "/__sandbox/requests?limit=4")["requests"];
  ASSERT_EQ(log.size(), 4u) << write_json(log);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/v1/items");
  // The blank in "red bike" travels as a plus sign. Only the beginning is compared, which leaves
  // room for further parameters after the limit.
  EXPECT_TRUE(log[0]["query"].get<std::string>().starts_with("keyword=red+bike&limit=20")) << log[0]["query"];
  // The scheme stays readable and the token is masked, so the log still tells what kind of login
  // was used.
  EXPECT_EQ(log[0]["headers"]["authorization"], "Agent ***");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[2]["body"], R"({"payment_method":"wallet"})");
  EXPECT_EQ(log[3]["path"], "/api/v1/orders/" + order + "/deliver");
  EXPECT_EQ(log[3]["body"], R"({"credential":"[redacted]"})");
  // Searches the whole log as text, so the PIN and the seller's token may not appear in any entry
  // or member, not just in those checked above.
  EXPECT_EQ(write_json(log).find("9911"), std::string::npos);
  EXPECT_EQ(write_json(log).find(sb.token("seller")), std::string::npos);
}

// Makes three kinds of change, a new order, a payment and a delisted item, and checks that each of
// them is undone. The agents go on using the tokens they had before the reset.
TEST(SandboxAdmin, ResetRestoresTheSeedState) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::int64_t before = balance_of(sb, "buyer");
  const std::string order = std::to_string(place_order(sb, "buyer", 5));
  ASSERT_EQ(sb.as("buyer", {"pay-order", "--order-id", order}).status, 0);
  ASSERT_EQ(sb.as("seller", {"delist-item", "--item-id", "10"}).status, 0);

  EXPECT_EQ(sb.admin("POST", "/__sandbox/reset"), (Json{{"status", "reset"}}));
  EXPECT_EQ(sb.as("buyer", {"get-order", "--order-id", order}).status, 7);
  EXPECT_EQ(balance_of(sb, "buyer"), before);
  EXPECT_EQ(sb.as("reader", {"get-item", "--item-id", "10"}).status, 0);
  expect_balanced(sb);
}

// A request as it goes over the wire, with the status it must get. These are sent over HTTP
// directly, since the command line would not build most of them.
struct RawCase {
  std::string_view name;
  std::string method;
  std::string path;
  std::string body;
  int status;
};

TEST(SandboxWire, BadRequestsGetAFourHundredAnswerAndNeverACrash) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // The fine differences matter here. "abc" and a number too big for 64 bits are not identifiers
  // and give 422, while -5 is a readable integer that names no item and gives 404. A known path
  // with the wrong method gives 405. The 100000 opening brackets would exhaust the stack of a
  // parser that calls itself for each level without a limit.
  const std::vector<RawCase> cases = {
      {"malformed JSON", "POST", "/api/v1/orders", R"({"item_id": 5,)", 422},
      {"empty body", "POST", "/api/v1/orders", "", 422},
      {"body is an array", "POST", "/api/v1/orders", "[5]", 422},
      {"item id as text", "POST", "/api/v1/orders", R"({"item_id":"5"})", 422},
      {"quantity as a fraction", "POST", "/api/v1/orders", R"({"item_id":5,"quantity":1.5})", 422},
      {"quantity beyond any integer", "POST", "/api/v1/orders", R"({"item_id":5,"quantity":1e30})", 422},
      {"unknown field", "POST", "/api/v1/orders", R"({"item_id":5,"coupon":"FREE"})", 422},
      {"not UTF-8", "POST", "/api/v1/orders", "{\"item_id\":5,\"x\":\"\xff\xfe\"}", 422},
      {"nesting far too deep", "POST", "/api/v1/orders", std::string(100000, '['), 422},
      {"withdrawal of a third of a cent", "POST", "/api/v1/wallet/withdraw", R"({"amount":0.003})", 422},
      {"withdrawal as text", "POST", "/api/v1/wallet/withdraw", R"({"amount":"10"})", 422},
      {"payment by card", "POST", "/api/v1/orders/1/pay", R"({"payment_method":"card"})", 422},
      {"identifier that is no number", "GET", "/api/v1/items/abc", "", 422},
      {"identifier beyond 64 bits", "GET", "/api/v1/items/99999999999999999999", "", 422},
      {"negative identifier", "GET", "/api/v1/items/-5", "", 404},
      {"price filter that is no number", "GET", "/api/v1/items?min_price=cheap", "", 422},
      {"unknown sort", "GET", "/api/v1/items?sort=random", "", 422},
      {"unknown path", "GET", "/api/v2/items", "", 404},
      {"path outside the API", "GET", "/index.html", "", 404},
      {"wrong method", "PATCH", "/api/v1/items/1", "{}", 405},
  };
  auto c = sb.client();
  for (const RawCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    httplib::Headers headers = sb.agent_headers("buyer");
    // Only GET and PATCH are told apart; any other method in the table would be sent as POST, so a
    // row with a new method needs a branch here.
    httplib::Result res = rc.method == "GET"     ? c.Get(rc.path, headers)
                          : rc.method == "PATCH" ? c.Patch(rc.path, headers, rc.body, "application/json")
                                                 : c.Post(rc.path, headers, rc.body, "application/json");
    // No answer at all would mean that the sandbox dropped the connection or died, which is the
    // very thing this test is about.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, rc.status) << res->body;
    const auto body = read_json(res->body);
    // Error answers share one form, a JSON object with "detail", also for paths and methods that
    // no route handles.
    ASSERT_TRUE(body) << res->body;
    EXPECT_TRUE(body->contains("detail")) << res->body;
  }

  // A request that brought the sandbox down only after its answer would be noticed here.
  auto health = sb.client().Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(output_json(sb.as("buyer", {"get-item", "--item-id", "5"}))["id"], 5);
}

// Sends the same 9 MiB in three framings. A limit that looked only at Content-Length would miss
// the chunked body, and one that looked only at the bytes received would miss the compressed one.
TEST(SandboxWire, BodiesPastEightMebibytesAreRefusedHoweverTheyAreFramed) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  constexpr std::size_t NINE_MIB = 9 * 1024 * 1024;
  // Blanks compress to almost nothing, which keeps the gzip case small on the wire.
  const std::string spaces(NINE_MIB, ' ');
  struct HugeCase {
    std::string_view name;
    // Each case brings its own way of sending; the lambdas capture nothing, so a function pointer
    // can hold them.
    httplib::Result (*send)(httplib::Client&, const httplib::Headers&, const std::string&);
    int status;
  };
  const HugeCase cases[] = {
      {"declared length",
       [](httplib::Client& c, const httplib::Headers& h, const std::string& body) {
         return c.Post("/api/v1/orders", h, body, "application/json");
       },
       413},
      {"chunked, no length",
       [](httplib::Client& c, const httplib::Headers& h, const std::string& body) {
         // With a content provider and no length the client has to use chunked coding, so the
         // sandbox cannot know the size in advance.
         return c.Post(
             "/api/v1/orders", h,
             [&body](std::size_t offset, httplib::DataSink& sink) {
               constexpr std::size_t CHUNK = 256 * 1024;
               if (offset >= body.size()) {
                 sink.done();
                 return true;
               }
               // The offset says how much has been sent, and min keeps the last piece inside the
               // body. At 256 KiB a piece, 9 MiB take 36 writes. Passing on the result of write
               // ends the upload when the connection is gone.
               return sink.write(body.data() + offset, std::min(CHUNK, body.size() - offset));
             },
             "application/json");
       },
       413},
      // The sandbox reads no content coding: refused from the head, before the body is read.
      {"gzip, small on the wire",
       [](httplib::Client& c, const httplib::Headers& h, const std::string& body) {
         c.set_compress(true);
         return c.Post("/api/v1/orders", h, body, "application/json");
       },
       415},
  };
  for (const HugeCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    // A fresh client for each case: the compression set by one must not carry over, and a
    // connection that the sandbox closed is not used again.
    auto c = sb.client();
    const httplib::Result res = hc.send(c, sb.agent_headers("buyer"), spaces);
    // The sandbox may close while the client is still sending; when an answer arrives it refuses.
    if (res) {
      EXPECT_EQ(res->status, hc.status) << res->body;
    }
    // This has to hold whether or not an answer arrived, so it is what proves the sandbox alive in
    // the case where the upload broke off.
    auto health = sb.client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

// Uploads go over HTTP directly, which lets the declared type and the content disagree. The type
// must be one the sandbox stores, and the content must begin the way that type does.
TEST(SandboxWire, ImageUploadsAreBoundedInCountSizeAndType) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // Builds one part with the file name "photo.png" throughout, whatever the type, so the name
  // cannot be what a decision is based on. The field is "files" unless a case wants it wrong.
  auto part = [](std::string content, std::string type, std::string name = "files") {
    return httplib::MultipartFormData{std::move(name), std::move(content), "photo.png", std::move(type)};
  };
  struct UploadCase {
    std::string_view name;
    httplib::MultipartFormDataItems parts;
    int status;
    std::string_view problem;
  };
  // The oversized image is PNG plus 2 MiB, so it exceeds the limit by only a few bytes.
  // "IMAGE/HEIC; x=y" shows that capitals and parameters in the type do not matter. The shortened
  // PNG keeps 7 of the 8 bytes of the signature. Samples with the s suffix contain NUL bytes that
  // belong to their signatures; without it the conversion to std::string would stop at the first
  // one.
  const std::vector<UploadCase> cases = {
      {"one image", {part(PNG, "image/png")}, 201, ""},
      {"eleven images", httplib::MultipartFormDataItems(11, part(PNG, "image/png")), 422, "too many files: 11"},
      {"an image past 2 MiB", {part(PNG + std::string(2 * 1024 * 1024, 'x'), "image/png")}, 422, "file too large"},
      {"not an image",
       {part("%PDF", "application/pdf")},
       422,
       "unsupported content type 'application/pdf'; send PNG, JPEG, GIF, WebP, BMP, TIFF, AVIF, HEIC or ICO images"},
      {"an image type it does not store",
       {part("<svg/>", "image/svg+xml")},
       422,
       "unsupported content type 'image/svg+xml'"},
      {"no files field", {part(PNG, "image/png", "photo")}, 422, "field required"},
      {"JPEG, GIF, WebP, BMP, TIFF, AVIF, HEIC, ICO",
       {part(JPEG, "image/jpeg"), part("GIF89a\x01\0", "image/gif"), part("RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"),
        part("BM6\0", "image/bmp"), part("MM\0*\0\0\0\x08"s, "image/tiff"),
        part("\0\0\0\x1c"
             "ftypavif"s,
             "image/avif"),
        part("\0\0\0\x18"
             "ftypheic"s,
             "IMAGE/HEIC; x=y"),
        part("\0\0\1\0\1\0"s, "image/vnd.microsoft.icon")},
       201,
       ""},
      {"text named .png",
       {part("just some text", "image/png")},
       422,
       "file 'photo.png' is declared image/png, but its content does not begin as PNG images do"},
      {"a PNG declared as JPEG", {part(PNG, "image/jpeg")}, 422, "does not begin as JPEG images do"},
      {"a PNG cut short", {part(PNG.substr(0, 7), "image/png")}, 422, "does not begin as PNG images do"},
      {"an empty file", {part("", "image/gif")}, 422, "file 'photo.png' is empty"},
  };
  auto c = sb.client();
  for (const UploadCase& u : cases) {
    SCOPED_TRACE(u.name);
    auto res = c.Post("/api/v1/images", sb.agent_headers("seller"), u.parts);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, u.status) << res->body;
    // An accepted upload has an empty problem, and an empty string is found in any body, so the
    // same check serves both kinds of row.
    EXPECT_NE(res->body.find(u.problem), std::string::npos) << res->body;
  }
  const httplib::Headers seller = sb.agent_headers("seller");
  auto empty = c.Post("/api/v1/images", seller, "", "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 201);
  EXPECT_EQ(*read_json(empty->body), (Json{{"images", Json::array()}})) << "a form without parts uploads nothing";
  // The boundary is declared but does not occur in the body. This is a broken form, unlike the
  // empty one above, and must not pass as "no files".
  auto garbage = c.Post("/api/v1/images", seller, "not a form", "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 422) << garbage->body;
  // A quoted filename is a quoted string: each backslash takes the next character as it is.
  auto quoted =
      c.Post("/api/v1/images", seller,
             "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"q\\\"uote\\\\.png\"\r\n"
             "Content-Type: image/png\r\n\r\n" +
                 PNG + "\r\n--b0undary--\r\n",
             "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->status, 201) << quoted->body;
  // On the wire the name is q\"uote\\.png. Undoing the backslashes gives q"uote\.png; a reader
  // that stopped at the first quote would return only the start of it.
  EXPECT_EQ(read_json(quoted->body).value_or(Json())["images"][0]["filename"], "q\"uote\\.png") << quoted->body;
}

// Builds the head of a GET request. Each extra header must bring its own CR LF, because only the
// blank line that ends the head is added here. As HTTP/1.1 is used, the connection stays open
// unless a header says otherwise.
std::string get_request(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

// Keeps 108 connections open without a complete request on them. A server that gave each
// connection a worker until it was done would soon have none left for the three wallet calls.
TEST(SandboxConnections, IdleAndHalfSentConnectionsNeverHoldBackOtherRequests) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // A deque does not move its elements when it grows at the end, so the connections stay where
  // they were made and the reference taken below remains valid.
  std::deque<RawConnection> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(sb.port());
    ASSERT_TRUE(idle.back().connected());
  }
  std::deque<RawConnection> half_sent;
  for (int i = 0; i < 8; ++i) {
    half_sent.emplace_back(sb.port());
    // The head breaks off inside the value of a header, so the sandbox can neither answer nor
    // refuse it yet.
    ASSERT_TRUE(half_sent.back().send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  for (const std::string_view agent : {"buyer", "seller", "buyer"}) {
    const ProcessResult r = sb.as(agent, {"get-wallet"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The half-sent heads were still being waited for all along: finished now, each is answered.
  for (RawConnection& c : half_sent) {
    // Completes the value of X-Slow and adds the blank line that ends the head.
    ASSERT_TRUE(c.send("1\r\n\r\n"));
    EXPECT_EQ(answer_status(c.read_answer()), 200);
  }
  RawConnection& reused = idle.front();
  ASSERT_TRUE(reused.send(get_request("/api/health")));
  EXPECT_EQ(answer_status(reused.read_answer()), 200) << "an idle connection is served when it finally sends";
}

// The request lacks only the blank line at its end, so everything sent so far is valid and time
// alone leads to the refusal.
TEST(SandboxConnections, AHeadNotFinishedInTimeIsAnswered408AndClosed) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  RawConnection c(sb.port());
  ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Waits on the socket for the sandbox's own deadline (10 s from the first byte).
  const std::string answer = c.read_answer(std::chrono::seconds(30));
  EXPECT_EQ(answer_status(answer), 408) << answer;
  EXPECT_NE(answer.find(R"({"detail":"Request Timeout: the request head did not arrive in time"})"), std::string::npos)
      << answer;
  // The connection has to be closed after the 408; what might still arrive on it would be the rest
  // of the abandoned head and not a new request.
  EXPECT_TRUE(c.wait_for_close());
}

// First one request and its answer, then four requests in a single write on the same connection.
// HTTP answers carry no number, so the client can match them only by order: 200, 404, 201, 200.
TEST(SandboxConnections, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string auth = "Authorization: Agent " + sb.token("buyer") + "\r\n";
  RawConnection c(sb.port());
  ASSERT_TRUE(c.send(get_request("/api/health")));
  EXPECT_EQ(answer_status(c.read_answer()), 200);
  const std::string body = R"({"item_id":5})";
  // The length must be exact, because the next request begins right after the body; one byte off
  // and its first line would be misread. The 404 in second place shows that an error answer does
  // not cost the connection, and only the last request asks to close it.
  ASSERT_TRUE(c.send(get_request("/api/v1/items/5", auth) + get_request("/api/v1/items/999999", auth) +
                     "POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body + get_request("/api/v1/wallet", "Connection: close\r\n" + auth)));
  EXPECT_EQ(answer_status(c.read_answer()), 200);
  EXPECT_EQ(answer_status(c.read_answer()), 404);
  const std::string placed = c.read_answer();
  EXPECT_EQ(answer_status(placed), 201) << placed;
  EXPECT_NE(placed.find("pending_payment"), std::string::npos) << placed;
  EXPECT_EQ(answer_status(c.read_answer()), 200);
  EXPECT_TRUE(c.wait_for_close()) << "Connection: close is honoured";
}

// Tests the limit on the number of header lines and on the size of the head, each above what is
// allowed, and then a head exactly at the permitted number.
TEST(SandboxConnections, HeadsPastTheHeaderLimitsAreRefusedWith431) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  // With the Host line from get_request this makes 102 header lines, two above the limit.
  std::string many_lines;
  for (int i = 0; i < 101; ++i) many_lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  std::string thirty_mib_of_lines;
  while (thirty_mib_of_lines.size() < 30u * 1024 * 1024)
    thirty_mib_of_lines += "X-Fill: " + std::string(100, 'f') + "\r\n";
  struct HeadCase {
    std::string_view name;
    std::string head;
  };
  // The 30 MiB head carries no token and is still answered with 431, not 401, so the size is
  // judged before anyone is authenticated.
  const HeadCase cases[] = {
      {"101 header lines", get_request("/api/health", many_lines)},
      {"one 40 KiB header", get_request("/api/health", "X-Big: " + std::string(40 * 1024, 'b') + "\r\n")},
      {"30 MiB of headers without a token", get_request("/api/v1/wallet", thirty_mib_of_lines)},
  };
  for (const HeadCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    RawConnection c(sb.port());
    constexpr std::size_t CHUNK = 64 * 1024;
    // The loop ends as soon as a send fails, since the sandbox may refuse and close long before 30
    // MiB have arrived. That is no failure: the answer is read afterwards.
    for (std::size_t at = 0; at < hc.head.size() && c.send(std::string_view(hc.head).substr(at, CHUNK)); at += CHUNK) {
    }
    const std::string answer = c.read_answer();
    EXPECT_EQ(answer_status(answer), 431) << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"({"detail":"Request Header Fields Too Large: the request head exceeds the limit"})"),
              std::string::npos);
  }
  RawConnection within(sb.port());
  std::string hundred;
  // 99 lines and Host make exactly 100, so this would fail if the limit were off by one.
  for (int i = 0; i < 99; ++i) hundred += "X-Line-" + std::to_string(i) + ": v\r\n";
  ASSERT_TRUE(within.send(get_request("/api/health", hundred)));
  EXPECT_EQ(answer_status(within.read_answer()), 200) << "100 header lines, Host included, are within the limit";
  const Json log = sb.admin("GET", "/__sandbox/requests?limit=200")["requests"];
  EXPECT_LT(write_json(log).size(), 64u * 1024) << "refused heads never reach the request log";
}

// The refused heads carry a valid token, so without the check on control bytes they could reach
// the route. The 400 shows that the head is turned down as a whole.
TEST(SandboxConnections, ControlBytesInTheHeadAreRefusedBeforeAnyoneIsAuthenticated) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  using namespace std::string_literals;
  const std::string agent = "Authorization: Agent " + sb.token("buyer");
  const std::string admin = "Authorization: Bearer " + sb.admin_token();
  struct ByteCase {
    std::string_view name;
    std::string path;
    std::string header;
    int status;
  };
  // The s suffix keeps the NUL inside the header; a reader that took the value as a C string would
  // see only the valid token before it. The bare CR comes without a line feed, so it must not be
  // taken as the start of a new header. The last two rows mark the other side of the rule: tabs
  // and bytes above ASCII are allowed.
  const ByteCase cases[] = {
      {"agent token cut by NUL", "/api/v1/wallet", agent + "\0garbage"s, 400},
      {"admin token cut by NUL", "/__sandbox/ledger", admin + "\0garbage"s, 400},
      {"start of heading in another header", "/api/v1/wallet", agent + "\r\nUser-Agent: a\x01z", 400},
      {"carriage return inside a value", "/api/v1/wallet", agent + "\rX-Injected: 1", 400},
      {"delete byte", "/api/v1/wallet", agent + "\r\nX-Note: \x7f", 400},
      {"tab is ordinary white space", "/api/v1/wallet", agent + "\r\nX-Note: a\tb", 200},
      {"text beyond ASCII", "/api/v1/wallet", agent + "\r\nX-Note: caf\xc3\xa9", 200},
  };
  for (const ByteCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    RawConnection c(sb.port());
    // The rows leave out the final CR LF of their header, so it is added here.
    ASSERT_TRUE(c.send(get_request(bc.path, bc.header + "\r\n")));
    const std::string answer = c.read_answer();
    EXPECT_EQ(answer_status(answer), bc.status) << answer;
  }
}

// Sends secrets by ways the delivery route does not handle, or in other forms than it expects.
// Most of these requests are refused, but refused requests are logged too, so the masking cannot
// rely on a route having recognised the secret.
TEST(SandboxAdmin, TheRequestLogRedactsSecretsWhateverTheRoute) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::string order = std::to_string(place_order(sb, "buyer", 5));
  ASSERT_EQ(sb.as("buyer", {"pay-order", "--order-id", order}).status, 0);
  const std::string deliver = "/api/v1/orders/" + order + "/deliver";
  auto c = sb.client();
  const httplib::Headers seller = sb.agent_headers("seller");
  const auto json = [](std::string_view secret) {
    return R"({"credential":{"pin":")" + std::string(secret) + R"("}})";
  };
  // Only the arrival of an answer is asserted here and below; the status does not matter for what
  // the log may show.
  ASSERT_TRUE(c.Post(deliver + "/", seller, json("MISS-SLASH"), "application/json"));
  ASSERT_TRUE(c.Post("/api/v1/orders/" + order + "/DELIVER", seller, json("MISS-UPPER"), "application/json"));
  ASSERT_TRUE(c.Put(deliver, seller, json("MISS-PUT"), "application/json"));
  ASSERT_TRUE(c.Post("/api/v1/orders", seller, "credential=MISS-FORM", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(
      c.Post("/api/v1/orders", seller, R"({"item_id":5,"extra":[{"api_key":"MISS-NESTED"}]})", "application/json"));
  ASSERT_TRUE(c.Post("/api/v1/orders", seller, R"({"item_id":5,"note":"MISS-NOT-A-SECRET"})", "application/json"));

  // Six requests were sent since the payment, so limit=6 returns exactly those, in the order of
  // sending.
  const Json log = sb.admin("GET", "/__sandbox/requests?limit=6")["requests"];
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["body"], R"({"credential":"[redacted]"})");
  EXPECT_EQ(log[2]["method"], "PUT");
  // A form body is not JSON that could be masked member by member, so the whole of it is replaced.
  EXPECT_EQ(log[3]["body"], "[redacted]");
  // Only the secret value is replaced, even deep inside an array. The members come out in another
  // order than they were sent, "extra" before "item_id", because a masked body is written anew
  // from the parsed JSON.
  EXPECT_EQ(log[4]["body"], R"({"extra":[{"api_key":"[redacted]"}],"item_id":5})");
  EXPECT_EQ(log[5]["body"], R"({"item_id":5,"note":"MISS-NOT-A-SECRET"})") << "bodies without secrets stay as sent";
  const std::string text = write_json(log);
  for (const std::string_view secret : {"MISS-SLASH", "MISS-UPPER", "MISS-PUT", "MISS-FORM", "MISS-NESTED"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Two members of the same name leave open which one counts, so such a body is refused instead of
// choosing one. The answer says where the repeat is, as a path from "body" down to the member.
TEST(SandboxWire, RepeatedMembersAreRefusedNamingTheMember) {
  SandboxProcess sb;
  ASSERT_TRUE(sb.ready()) << sb.startup_error();
  const std::int64_t before = balance_of(sb, "buyer");
  struct RepeatCase {
    std::string_view name;
    std::string path;
    std::string body;
    // The path mixes text and numbers: an array element appears as the number 1, a member named
    // "1" as text. Comparing as JSON keeps the two apart.
    Json loc;
  };
  const RepeatCase cases[] = {
      {"amount given twice", "/api/v1/wallet/withdraw", R"({"amount":1,"amount":2})", Json::array({"body", "amount"})},
      {"the same name spelt with an escape", "/api/v1/wallet/withdraw", R"({"amount":1,"\u0061mount":2})",
       Json::array({"body", "amount"})},
      {"inside a nested object", "/api/v1/orders/1/deliver", R"({"credential":{"pin":"1","pin":"2"}})",
       Json::array({"body", "credential", "pin"})},
      {"inside an array element", "/api/v1/orders/1/deliver", R"({"credential":[{},{"a":1,"a":1}]})",
       Json::array({"body", "credential", 1, "a"})},
      {"below a member named like an index", "/api/v1/orders/1/deliver", R"({"credential":{"1":{"a":1,"a":1}}})",
       Json::array({"body", "credential", "1", "a"})},
      {"the first of several, in text order", "/api/v1/orders/1/deliver",
       R"({"credential":{"b":{"x":1,"x":2},"b":1},"credential":2})", Json::array({"body", "credential", "b", "x"})},
  };
  auto c = sb.client();
  for (const RepeatCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // Each path gets the agent whose business it is, the seller for deliveries and the buyer for
    // withdrawals, so that a refusal for lack of rights does not come in the way of the one
    // tested.
    const auto res = c.Post(rc.path, sb.agent_headers(rc.path.ends_with("deliver") ? "seller" : "buyer"), rc.body,
                            "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    const Json detail = read_json(res->body).value_or(Json())["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << res->body;
    EXPECT_EQ(detail[0]["loc"], rc.loc);
    // The last element of the path is the repeated name itself, which the message has to quote.
    EXPECT_EQ(detail[0]["msg"], "member '" + rc.loc.back().get<std::string>() + "' is given more than once");
  }
  // A number beyond the range of a double cannot be read as sent: refused with its place.
  const auto huge =
      c.Post("/api/v1/wallet/withdraw", sb.agent_headers("buyer"), "{\n \"amount\": 1e999}", "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 422) << huge->body;
  // The position is that of the number: in the second line a blank, the quoted name in columns 2
  // to 9, the colon and another blank come first, so 1e999 starts in column 12.
  EXPECT_EQ(read_json(huge->body).value_or(Json())["detail"][0]["msg"], "number out of range at line 2 column 12")
      << huge->body;
  // Covers the withdrawals with a repeated amount as well: neither of the two values was booked.
  EXPECT_EQ(balance_of(sb, "buyer"), before) << "nothing was withdrawn";
}

}  // namespace
}  // namespace kestrova::test

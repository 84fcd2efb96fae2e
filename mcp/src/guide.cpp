// The agent's guide to the tools: a few paragraphs a host puts before the model.
#include "guide.hpp"

#include <string_view>

namespace kestrova::mcp {
namespace {

// Builds the text an agent reads about the tools by joining one shared body with one closing
// sentence chosen by the access mode. The body is the same in both modes, so a read-only server
// also describes paying and withdrawing, and the closing sentence has to set that right. Tool
// names, wire codes and field names are plain text here: renaming one elsewhere compiles without
// touching this wording. The final newline matters, because the closing sentence is appended
// directly after it.
constexpr std::string_view GUIDE =
    "Tools of the Tarvenna marketplace. A failed call is a result with isError true whose content is "
    "{\"error\": wire code, \"message\": text}; the wire code says what to do: INVALID_ARGS (correct the "
    "arguments as the message says), UNAUTHORIZED (the token is invalid), INSUFFICIENT_SCOPE (the token "
    "lacks the scope named), AGENT_SANDBOX_LIMIT (a spending limit stops the call), RATE_LIMITED (wait the "
    "seconds named), ITEM_NOT_FOUND, ORDER_NOT_FOUND, CONVERSATION_NOT_FOUND, FORBIDDEN, SERVER_ERROR.\n"
    "Amounts: what you pass (price, min_price, max_price, amount) is in CNY, 12.5 meaning 12.50 CNY. Answers "
    "give money both ways: in CNY (price, total_price, amount) and as exact integers in cents (price_cents, "
    "total_cents, amount_cents); count with the cents.\n"
    "Limits: an agent token may carry spending limits in cents: per_tx_limit (one payment or withdrawal), "
    "balance_limit (all payments together) and daily_spend (withdrawals in one day). pay_order and "
    "wallet_withdraw are refused with AGENT_SANDBOX_LIMIT, naming the limit, when they would pass one; "
    "nothing is spent then. get_wallet shows the balance and recent transactions.\n"
    "Buying: place_order creates an unpaid order (pending_payment) and costs nothing; pay_order pays it from "
    "the wallet and answers status paid, or pending when the payment is held for review. A held payment is "
    "already taken: do not pay again; get_order shows paid once it is approved, or pending_payment again "
    "after a refund.\n"
    "Unknown outcomes: when a call that changes something fails after its request may have reached the "
    "marketplace (an answer cut short or too late, a server error), its result carries \"outcome\": "
    "\"unknown\" and, in \"check_with\", the reading tool that shows whether it took effect. Do not repeat "
    "such a call before checking: a repeat may order, pay or send twice. \"outcome\": \"not_sent\" means "
    "nothing reached the marketplace and repeating the call is safe.\n";

// Has no newline of its own, so the finished guide ends at this full stop.
constexpr std::string_view ALL_TOOLS =
    "This server offers every tool; one started with --read-only offers only the tools that read.";
// Corrects the shared body, which has already explained pay_order and wallet_withdraw by the time
// the agent reads this.
constexpr std::string_view READ_ONLY =
    "This server is read-only (--read-only): it offers only the tools that read, and nothing you do through "
    "it changes the marketplace.";

}  // namespace

// Copies the constant into an owned string, then appends to it. The switch has no default, so a
// new ToolAccess value without a case would return the body with no closing sentence.
std::string agent_guide(ToolAccess access) {
  std::string guide(GUIDE);
  switch (access) {
    case ToolAccess::All: guide += ALL_TOOLS; break;
    case ToolAccess::ReadOnly: guide += READ_ONLY; break;
  }
  return guide;
}

}  // namespace kestrova::mcp

// Payments held for review: why an order waits, what its buyer can expect, and the decision that
// ends the wait.
#pragma once

#include "answer.hpp"
#include "database.hpp"

#include <cstdint>
#include <string_view>

namespace kestrova::sandbox {

/// Why a held order waits; shown to its buyer as "review_reason".
inline constexpr std::string_view REVIEW_REASON =
    "Payments from this account are held for review by the marketplace before the seller may deliver";
/// What happens next while the review is open ("review_next_step").
inline constexpr std::string_view REVIEW_PENDING_NEXT =
    "The money waits in escrow until a reviewer decides: approved, the order becomes paid and the seller "
    "delivers; rejected, the money returns to your wallet and the order awaits payment again";
/// What the buyer may do after a rejection.
inline constexpr std::string_view REVIEW_REJECTED_NEXT =
    "The payment was rejected in review and its money returned to your wallet; the order awaits payment again";

/// Opens (or reopens, after a rejection) the review of a payment just held, in the payer's transaction.
[[nodiscard]] Checked<void> open_review(Transaction& tx, std::int64_t order_id, std::int64_t now);

}  // namespace kestrova::sandbox

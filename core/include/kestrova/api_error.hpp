// The one error type of the system: a kind from a closed set and a finished message.
#pragma once

#include <kestrova/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Error kinds; the order is fixed (it numbers the wire-code and exit-status tables).
enum class ErrorKind {
  InvalidArgs,
  Unauthorized,
  InsufficientScope,
  Forbidden,
  AgentSandboxLimit,
  InsufficientBalance,
  RateLimited,
  ItemNotFound,
  OrderNotFound,
  ConversationNotFound,
  ServerError,
};

/// The upper-case code agents branch on ("INVALID_ARGS", ...).
[[nodiscard]] std::string_view wire_code(ErrorKind kind);

/// What became of the request behind an error, as far as this side can tell. It never changes
/// the message or the envelope; a front end may add advice from it.
enum class Delivery {
  Settled,  ///< the marketplace answered with its decision, or no request was needed
  NotSent,  ///< the request failed before any byte of it left this machine: repeating it is safe
  Unknown,  ///< the request may have reached the marketplace and been carried out, but no usable
            ///< answer came back (a cut or late answer, a 5xx, a success whose body cannot be read)
};

/// The marketplace's refusal of a request with a 4xx status that has no error kind of its own
/// (400, 405, 409, 410, 413, 414, 431, ...): the status, and the answer's "detail" when it had one
/// whose compact JSON text is at most MAX_REFUSAL_DETAIL_BYTES. Kept beside a ServerError for front
/// ends that can show more than the envelope; never part of the message or the envelope.
struct Refusal {
  std::uint16_t status = 0;
  std::optional<Json> detail;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

/// The largest "detail" a Refusal keeps, as compact JSON text; a larger one is left out.
inline constexpr std::size_t MAX_REFUSAL_DETAIL_BYTES = 4096;

/// Whether sending the same request again, unchanged, could get another answer than the refusal
/// `status`: only for 408 (Request Timeout) and 425 (Too Early) among the 4xx statuses that have no
/// error kind of their own; the others refuse the request as it stands.
[[nodiscard]] bool retrying_can_help(std::uint16_t status);

/// A kind and a message that is complete when made; never prefixed or wrapped later.
class ApiError {
 public:
  ApiError(ErrorKind kind, std::string message);

  /// InvalidArgs with "Invalid arguments: " followed by `detail` exactly as given.
  [[nodiscard]] static ApiError invalid_args(std::string_view detail);
  /// ServerError with "Platform error. Please retry later"; the cause is never shown, what became
  /// of the request is kept beside it.
  [[nodiscard]] static ApiError platform_error(Delivery delivery = Delivery::Settled);
  /// The platform error of a request the marketplace refused (`refusal`): the same kind, message
  /// and envelope, Delivery::Settled, and the refusal kept beside them.
  [[nodiscard]] static ApiError refused(Refusal refusal);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] Delivery delivery() const { return delivery_; }
  /// The marketplace's refusal behind a ServerError made by refused(); nothing otherwise.
  [[nodiscard]] const std::optional<Refusal>& refusal() const { return refusal_; }

  /// {"error": wire code, "message": message}.
  [[nodiscard]] Json error_envelope() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  Delivery delivery_ = Delivery::Settled;
  std::optional<Refusal> refusal_;
};

}  // namespace kestrova

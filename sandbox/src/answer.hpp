// The sandbox's HTTP answers and the error bodies the client understands (detail texts and objects).
#pragma once

#include <kestrova/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

/// One HTTP answer: status, extra headers and a JSON body (none when `has_body` is false).
struct Answer {
  int status = 200;
  Json body;
  bool has_body = true;
  std::vector<std::pair<std::string, std::string>> headers;
  /// When set, the body already written as JSON text, in place of `body` (one large page shared
  /// by every client that asks for it).
  std::shared_ptr<const std::string> text = nullptr;
};

/// A value or the answer that ends the request.
template <class T>
using Checked = std::expected<T, Answer>;

/// 200 (or `status`) with `body`.
[[nodiscard]] Answer ok(Json body, int status = 200);
/// 204 with no body.
[[nodiscard]] Answer no_content();
/// `status` with {"detail": text}.
[[nodiscard]] Answer detail_text(int status, std::string_view text);
/// 404 {"detail": text}.
[[nodiscard]] Answer not_found(std::string_view text);
/// 403 {"detail": text}: ownership, order state and other refusals an agent cannot fix by retrying.
[[nodiscard]] Answer forbidden(std::string_view text);
/// 403 {"detail": {"error": "insufficient_scope", "required": [scope]}}.
[[nodiscard]] Answer missing_scope(std::string_view scope);
/// 403 {"detail": {"error": "agent_sandbox_limit", "limit": name, ...}}: the limit's name is what the
/// client shows, so an agent learns which budget it hit; the cents figures ride along for readers.
[[nodiscard]] Answer sandbox_limit(std::string_view name, std::int64_t limit_cents, std::int64_t requested_cents);
/// 403 {"detail": {"error": "insufficient_balance", "message": ...}}: the client shows the message.
[[nodiscard]] Answer insufficient_balance(std::int64_t available_cents, std::int64_t needed_cents);
/// 405 {"detail": "Method Not Allowed"} with the methods the path takes in "Allow" ("GET, POST").
[[nodiscard]] Answer method_not_allowed(std::string_view allowed);
/// 500 {"detail": "Internal server error"}; the cause stays in the sandbox.
[[nodiscard]] Answer internal_error();

/// One validation problem in the familiar {"loc", "msg", "type"} shape.
struct Problem {
  Json loc;
  std::string msg;
  std::string type;
};

/// Problems a 422 lists; one more entry then says how many others were found.
inline constexpr std::size_t PROBLEMS_LISTED = 20;
/// Bytes of a problem's message, or of a name in its location, that a 422 repeats; a longer text
/// (a name or a media type an agent sent) is cut there and ends in "...".
inline constexpr std::size_t PROBLEM_TEXT_BYTES = 200;

/// Collects validation problems; `answer()` is the 422 with the first PROBLEMS_LISTED of them in
/// the order found and, when there were more, a last entry {"loc": [where the first left out
/// was], "msg": "<n> more problems not listed", "type": "value_error.more_problems"}.
class Problems {
 public:
  void add(Json loc, const std::string& msg, std::string type);
  [[nodiscard]] bool empty() const { return listed_.empty(); }
  [[nodiscard]] Answer answer() const;

 private:
  std::vector<Problem> listed_;
  std::size_t left_out_ = 0;
  Json left_out_loc_;
};

/// A 422 with one problem.
[[nodiscard]] Answer invalid(Json loc, const std::string& msg, std::string type);

}  // namespace kestrova::sandbox

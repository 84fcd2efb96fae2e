// Answers and error bodies of the sandbox.
#include "answer.hpp"

#include "money.hpp"

#include <kestrova/utf8.hpp>

namespace kestrova::sandbox {

// Builds the sandbox's answers, pairing a status with a JSON body whose errors sit under "detail".
// Plain refusals go through detail_text, while those with figures or scopes build an object there.
// Problems gathers validation errors over several add calls, keeps the first ones whole and counts
// the rest, and its answer() renders them as one 422 without changing what was gathered.
Answer ok(Json body, int status) {
  return Answer{status, std::move(body), true, {}};
}

Answer no_content() {
  return Answer{204, Json(), false, {}};
}

Answer detail_text(int status, std::string_view text) {
  return Answer{status, Json{{"detail", std::string(text)}}, true, {}};
}

Answer not_found(std::string_view text) {
  return detail_text(404, text);
}

Answer forbidden(std::string_view text) {
  return detail_text(403, text);
}

Answer missing_scope(std::string_view scope) {
  Json detail{{"error", "insufficient_scope"}, {"required", Json::array({std::string(scope)})}};
  return Answer{403, Json{{"detail", std::move(detail)}}, true, {}};
}

Answer sandbox_limit(std::string_view name, std::int64_t limit_cents, std::int64_t requested_cents) {
  Json detail{{"error", "agent_sandbox_limit"},
              {"limit", std::string(name)},
              {"limit_cents", limit_cents},
              {"requested_cents", requested_cents}};
  return Answer{403, Json{{"detail", std::move(detail)}}, true, {}};
}

Answer insufficient_balance(std::int64_t available_cents, std::int64_t needed_cents) {
  const std::string message = "Insufficient wallet balance: " + format_cny(available_cents) + " CNY available, " +
                              format_cny(needed_cents) + " CNY needed";
  Json detail{{"error", "insufficient_balance"},
              {"message", message},
              {"available_cents", available_cents},
              {"needed_cents", needed_cents}};
  return Answer{403, Json{{"detail", std::move(detail)}}, true, {}};
}

Answer method_not_allowed(std::string_view allowed) {
  Answer answer = detail_text(405, "Method Not Allowed");
  // detail_text leaves the headers empty, so "Allow" is the only one set here.
  answer.headers.emplace_back("Allow", std::string(allowed));
  return answer;
}

Answer internal_error() {
  return detail_text(500, "Internal server error");
}

void Problems::add(Json loc, const std::string& msg, std::string type) {
  // Once the list is full, a problem is only counted, which bounds the answer however many errors
  // a body holds.
  if (listed_.size() == PROBLEMS_LISTED) {
    // The old count is 0 only for the first problem left out, so later ones don't replace its
    // location. Just the outermost part is kept: ["body", "items", 3] gives ["body"], and an empty
    // or non-array location gives [].
    if (left_out_++ == 0) left_out_loc_ = loc.is_array() && !loc.empty() ? Json::array({loc[0]}) : Json::array();
    return;
  }
  for (Json& part : loc) {
    // Only names are cut; array indexes are numbers and stay as they are.
    if (part.is_string()) part = cut_utf8(part.get_ref<const std::string&>(), PROBLEM_TEXT_BYTES);
  }
  listed_.push_back(Problem{std::move(loc), cut_utf8(msg, PROBLEM_TEXT_BYTES), std::move(type)});
}

Answer Problems::answer() const {
  Json list = Json::array();
  for (const Problem& p : listed_) list.push_back(Json{{"loc", p.loc}, {"msg", p.msg}, {"type", p.type}});
  // With 23 problems the list has 20 entries and a last one saying "3 more problems not listed";
  // with 21 it says "1 more problem not listed".
  if (left_out_ > 0) {
    list.push_back(
        Json{{"loc", left_out_loc_},
             {"msg", std::to_string(left_out_) + (left_out_ == 1 ? " more problem" : " more problems") + " not listed"},
             {"type", "value_error.more_problems"}});
  }
  return Answer{422, Json{{"detail", std::move(list)}}, true, {}};
}

Answer invalid(Json loc, const std::string& msg, std::string type) {
  // Going through the collector gives a single problem the same shape and text cuts as a gathered
  // one.
  Problems problems;
  problems.add(std::move(loc), msg, std::move(type));
  return problems.answer();
}

}  // namespace kestrova::sandbox

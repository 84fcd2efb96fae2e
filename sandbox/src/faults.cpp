// Faults: checking their description, matching them to requests, counting their uses.
#include "faults.hpp"

#include "validation.hpp"

#include <algorithm>
#include <cctype>

namespace kestrova::sandbox {
namespace {

// Keeps an ordered list of faults under one mutex. `add` checks a JSON description member by
// member and gathers the problems, so one answer can name several; only a description without
// problems gets an id and joins the list. `take` copies the first match and uses up one of its
// turns, while `list` and `clear` show and empty the same list. Checking is done before the lock
// is taken, so it does not hold up requests.
constexpr std::int64_t MAX_FAULT_USES = 1000;
constexpr std::int64_t MAX_FAULT_DELAY_MS = 60'000;

bool path_matches(const std::string& pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
  }
  return pattern == path;
}

Json fault_json(const Fault& f) {
  Json headers = Json::object();
  for (const auto& [name, value] : f.headers) headers[name] = value;
  return Json{{"id", f.id},
              {"method", f.method},
              {"path", f.path},
              {"remaining", f.remaining},
              {"status", f.status ? Json(*f.status) : Json(nullptr)},
              {"headers", std::move(headers)},
              {"body", f.body},
              {"delay_ms", f.delay_ms},
              {"close_mid_body", f.close_mid_body}};
}

}  // namespace

Checked<Json> FaultBook::add(const Json& wanted) {
  // Returns at once, because the checks below look up members and need an object.
  if (!wanted.is_object())
    return std::unexpected(invalid(Json::array({"body"}), "value is not a valid dict", "type_error.dict"));
  Problems problems;
  reject_unknown(wanted, {"method", "path", "times", "status", "headers", "body", "delay_ms", "close_mid_body"},
                 problems);
  Fault fault;
  if (const Json* method = find_member(wanted, "method")) {
    if (!method->is_string() || method->get<std::string>().empty()) {
      problems.add(Json::array({"body", "method"}), "str type expected", "type_error.str");
    } else {
      fault.method = method->get<std::string>();
      // `take` compares methods exactly, so "get" is stored as "GET"; "*" stays as it is.
      std::transform(fault.method.begin(), fault.method.end(), fault.method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
  }
  const auto path = text_field(wanted, "path", Presence::Required, 1, 2000, problems);
  // `front` needs a non-empty text, hence the minimum length of 1 above.
  if (path && path->front() != '/') {
    problems.add(Json::array({"body", "path"}), "path must start with /", "value_error.path");
  } else if (path) {
    fault.path = *path;
  }
  if (const auto times = integer_field(wanted, "times", Presence::Optional, problems)) {
    if (*times < 1 || *times > MAX_FAULT_USES) {
      problems.add(Json::array({"body", "times"}), "ensure this value is between 1 and 1000", "value_error.number");
    }
    // An out-of-range count may be stored here, but its recorded problem keeps the fault off the
    // list. Listed faults thus start at 1 or more, which the countdown in `take` relies on.
    fault.remaining = *times;
  }
  if (const auto status = integer_field(wanted, "status", Presence::Optional, problems)) {
    if (*status < 200 || *status > 599) {
      problems.add(Json::array({"body", "status"}), "ensure this value is between 200 and 599", "value_error.number");
    }
    // Clamping keeps the narrowing to int in range: 700 becomes 599, though the problem noted
    // above already rejects it.
    fault.status = static_cast<int>(std::clamp<std::int64_t>(*status, 200, 599));
  }
  if (const Json* headers = find_member(wanted, "headers")) {
    if (!headers->is_object()) {
      problems.add(Json::array({"body", "headers"}), "value is not a valid dict", "type_error.dict");
    } else {
      for (const auto& [name, value] : headers->items()) {
        const bool clean_name = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
          return std::isalnum(c) != 0 || c == '-' || c == '_';
        });
        // A line break inside a value would end the header early and begin another one in the
        // answer.
        const bool clean_value = value.is_string() && std::none_of(value.get_ref<const std::string&>().begin(),
                                                                   value.get_ref<const std::string&>().end(),
                                                                   [](char c) { return c == '\r' || c == '\n'; });
        if (!clean_name || !clean_value) {
          problems.add(Json::array({"body", "headers", name}), "header names are tokens and values one-line texts",
                       "value_error.header");
        } else if (std::equal(name.begin(), name.end(), std::string_view("content-type").begin(),
                              std::string_view("content-type").end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
          // Kept apart from the other headers, whatever the case of its name. Headers are handled
          // before the body so that a type given here wins over the defaults below.
          fault.content_type = value.get<std::string>();
        } else {
          fault.headers.emplace_back(name, value.get<std::string>());
        }
      }
    }
  }
  if (const Json* body = find_member(wanted, "body")) {
    // A text goes out as it is; any other JSON value as its compact text.
    if (body->is_string()) {
      fault.body = body->get<std::string>();
      if (fault.content_type.empty()) fault.content_type = "text/plain";
    } else {
      fault.body = write_json(*body);
      if (fault.content_type.empty()) fault.content_type = "application/json";
    }
  }
  if (fault.content_type.empty()) fault.content_type = "application/json";
  if (const auto delay = integer_field(wanted, "delay_ms", Presence::Optional, problems)) {
    if (*delay < 0 || *delay > MAX_FAULT_DELAY_MS) {
      problems.add(Json::array({"body", "delay_ms"}), "ensure this value is between 0 and 60000", "value_error.number");
    }
    fault.delay_ms = *delay;
  }
  if (const Json* close = find_member(wanted, "close_mid_body")) {
    if (!close->is_boolean()) {
      problems.add(Json::array({"body", "close_mid_body"}), "value could not be parsed to a boolean",
                   "type_error.bool");
    } else {
      fault.close_mid_body = close->get<bool>();
    }
  }
  // Headers or a body alone would change nothing without a status. Asked only when nothing else is
  // wrong, so a mistyped status does not bring a second, misleading complaint.
  if (problems.empty() && !fault.status && fault.delay_ms == 0 && !fault.close_mid_body) {
    problems.add(Json::array({"body"}), "a fault needs a status, a delay_ms or close_mid_body", "value_error.fault");
  }
  if (!problems.empty()) return std::unexpected(problems.answer());

  const std::scoped_lock lock(mutex_);
  // Numbered under the lock, so ids are unique and rise in list order; `clear` does not restart
  // them.
  fault.id = next_id_++;
  faults_.push_back(fault);
  return fault_json(fault);
}

std::optional<Fault> FaultBook::take(std::string_view method, std::string_view path) {
  const std::scoped_lock lock(mutex_);
  // The earliest added match wins: with "/a*" added before "/a", a request for "/a" gets the first
  // until its uses run out.
  const auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return (f.method == "*" || f.method == method) && path_matches(f.path, path);
  });
  if (it == faults_.end()) return std::nullopt;
  // Copied before the erase destroys it. The copy shows the count before this use: with 2 uses,
  // the first call returns 2 and leaves 1, the second returns 1 and removes the fault.
  Fault taken = *it;
  if (--it->remaining == 0) faults_.erase(it);
  return taken;
}

Json FaultBook::list() const {
  const std::scoped_lock lock(mutex_);
  Json list = Json::array();
  for (const Fault& f : faults_) list.push_back(fault_json(f));
  return list;
}

std::size_t FaultBook::clear() {
  const std::scoped_lock lock(mutex_);
  const std::size_t count = faults_.size();
  faults_.clear();
  return count;
}

}  // namespace kestrova::sandbox

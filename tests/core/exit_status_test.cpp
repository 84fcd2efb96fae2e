// The exit statuses of both programs: fixed numbers, none shared between two meanings.
#include <kestrova/api_error.hpp>
#include <kestrova/exit_status.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace kestrova {
namespace {

// Pins each program status to its number and checks that no error kind maps to one of them, so a
// status keeps one meaning.
TEST(ExitStatuses, ProgramStatusesKeepTheirNumbersAndNoKindUsesThem) {
  struct Case {
    std::string_view name;
    int status;
    int number;
  };
  constexpr Case cases[] = {
      {"success", SUCCESS_STATUS, 0},
      {"usage error", USAGE_STATUS, 64},
      {"cannot listen", LISTEN_FAULT_STATUS, 69},
      {"internal fault", INTERNAL_FAULT_STATUS, 70},
      {"output fault", OUTPUT_FAULT_STATUS, 74},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, c.number);
    // Walks the kinds by number from 0 to ServerError; a kind added after ServerError is not
    // covered until this bound moves.
    for (int k = 0; k <= static_cast<int>(ErrorKind::ServerError); ++k) {
      EXPECT_NE(exit_status(static_cast<ErrorKind>(k)), c.status) << "kind " << k;
    }
  }
}

}  // namespace
}  // namespace kestrova

// The exit status of each error kind.
#include <kestrova/exit_status.hpp>

#include <kestrova/api_error.hpp>

namespace kestrova {

// Not the kind's number plus one: Forbidden is 9, and the three not-found kinds share 7.
int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgs: return 1;
    case ErrorKind::Unauthorized: return 2;
    case ErrorKind::InsufficientScope: return 3;
    case ErrorKind::Forbidden: return 9;
    case ErrorKind::AgentSandboxLimit: return 4;
    case ErrorKind::InsufficientBalance: return 5;
    case ErrorKind::RateLimited: return 6;
    case ErrorKind::ItemNotFound: return 7;
    case ErrorKind::OrderNotFound: return 7;
    case ErrorKind::ConversationNotFound: return 7;
    case ErrorKind::ServerError: return 8;
  }
  return 8;
}

}  // namespace kestrova

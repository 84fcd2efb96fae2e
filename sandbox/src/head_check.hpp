// Whether the bytes a connection has sent so far hold a whole request head the server should read.
#pragma once

#include "gate.hpp"

#include <cstddef>
#include <string_view>

namespace kestrova::sandbox {

enum class HeadVerdict {
  Incomplete,   ///< no blank line yet, and nothing wrong so far
  Ready,        ///< a whole head; `request_bytes` says how much to wait for
  TooLarge,     ///< more head bytes or header lines than allowed (431)
  ControlByte,  ///< a control byte other than tab, or a carriage return not before a line feed (400)
};

struct HeadCheck {
  HeadVerdict verdict = HeadVerdict::Incomplete;
  /// With Ready: the head, plus a declared body no larger than the buffered-body limit that the
  /// client sends without waiting for "100 Continue".
  std::size_t request_bytes = 0;
};

/// Looks at the start of `pending` (the unread bytes of a connection). A blank line ends the head
/// ("\r\n\r\n", or "\n\n" from lenient clients).
[[nodiscard]] HeadCheck check_head(std::string_view pending, const GateLimits& limits);

}  // namespace kestrova::sandbox

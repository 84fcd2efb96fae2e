// What the sandbox refuses from a request head alone, before its body is read: a Host or Origin
// that is not a loopback name (what a web page reaching the sandbox through a rebound DNS name
// would send) and a body in a content coding the sandbox does not read.
#pragma once

#include <kestrova/httpd.hpp>

#include <optional>

namespace kestrova::sandbox {

/// 403 when the Host, or the Origin when there is one, is not a loopback name ("localhost",
/// "127.x.y.z", "[::1]"); 415 for a Content-Encoding other than "identity"; nothing otherwise.
/// Each refusal has a {"detail": ...} body.
[[nodiscard]] std::optional<httpd::Response> check_head(const httpd::RequestHead& head);

/// The body of the server layer's own refusals: {"detail": reason}, the 413's naming the limit.
[[nodiscard]] httpd::Response refusal(int status, std::string_view reason);

}  // namespace kestrova::sandbox

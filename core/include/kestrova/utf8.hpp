// The one UTF-8 check of the system, for text that arrives from outside (arguments, environment).
#pragma once

#include <string_view>

namespace kestrova {

/// Whether `text` is well-formed UTF-8: no overlong forms, UTF-16 surrogates or values past U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace kestrova

// The process's own environment behind the environment seam.
#include <kestrova/environment.hpp>

#include <cstdlib>

namespace kestrova {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name; a view may not end in one.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace kestrova

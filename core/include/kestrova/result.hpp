// Results are values: either what was asked for or the ApiError that says why not.
#pragma once

#include <kestrova/api_error.hpp>

#include <expected>

namespace kestrova {

template <class T>
using Result = std::expected<T, ApiError>;

}  // namespace kestrova

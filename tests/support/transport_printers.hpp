// How the transport's plain values print in test failures: names, not numbers.
#pragma once

#include <kestrova/http.hpp>

#include <ostream>

namespace kestrova {

// GoogleTest finds these PrintTo overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they print: a header as "name: value", a failure as its enumerator's
// name.
inline void PrintTo(const HttpHeader& header, std::ostream* out) {
  *out << header.name << ": " << header.value;
}

inline void PrintTo(TransportFailure failure, std::ostream* out) {
  // A value that matches no case prints nothing, so a new enumerator needs its line here.
  switch (failure) {
    case TransportFailure::BadUrl: *out << "BadUrl"; return;
    case TransportFailure::Connect: *out << "Connect"; return;
    case TransportFailure::Tls: *out << "Tls"; return;
    case TransportFailure::Timeout: *out << "Timeout"; return;
    case TransportFailure::TooManyRedirects: *out << "TooManyRedirects"; return;
    case TransportFailure::UnsafeRedirect: *out << "UnsafeRedirect"; return;
    case TransportFailure::BrokenResponse: *out << "BrokenResponse"; return;
    case TransportFailure::Other: *out << "Other"; return;
  }
}

}  // namespace kestrova

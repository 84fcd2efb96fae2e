// The tip line that offers the most similar known name.
#include "similarity.hpp"

namespace kestrova::cli {

std::string similar_tip(std::string_view what, std::string_view suggestion) {
  return "\n  tip: a similar " + std::string(what) + " exists: '" + std::string(suggestion) + "'\n";
}

}  // namespace kestrova::cli

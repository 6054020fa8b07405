// The display texts of PacEngineError.
#include "pac/pac_engine_error.h"

namespace quellor {

// Each kind has one fixed prefix; all but TimeLimit append the payload, so an empty payload leaves
// the prefix alone.
std::string PacEngineError::display() const {
  switch (kind_) {
    case Kind::Syntax:
      return "PAC script syntax error: " + payload_;
    case Kind::MissingFunction:
      return "PAC script does not define function `" + payload_ + "`";
    case Kind::Exception:
      return "PAC script threw an exception: " + payload_;
    case Kind::NonStringResult:
      return "PAC function `" + payload_ + "` returned a non-string value";
    case Kind::TimeLimit:
      return "PAC evaluation exceeded the configured time limit";
    case Kind::Internal:
      return "internal PAC engine error: " + payload_;
  }
  // Reached only when kind_ holds a value outside the enumerators, which the switch otherwise
  // covers; the text then reads as Internal.
  return "internal PAC engine error: " + payload_;
}

}  // namespace quellor

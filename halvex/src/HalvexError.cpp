/*
 * Builds errors from an exception or a string view, keeping only the message text.
 */
#include "halvex/HalvexError.h"

namespace halvex {

HalvexError HalvexError::from(const std::exception& error) { return description(error.what()); }

HalvexError HalvexError::from(std::string_view localizedDescription) {
  return description(std::string(localizedDescription));
}

}  // namespace halvex

/*
 * Makes, reads and prints UUIDs through libuuid; parse accepts the 36-character form alone, and
 * uuidString prints upper case.
 */
#include "platform/foundation/Uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace platform::foundation {

Uuid Uuid::random() {
  Uuid out;
  uuid_generate_random(out.bytes.data());
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  // Copied because uuid_parse needs a terminated string, which a string_view doesn't promise.
  std::memcpy(buffer, text.data(), 36);
  buffer[36] = '\0';
  Uuid out;
  if (uuid_parse(buffer, out.bytes.data()) != 0) return std::nullopt;
  return out;
}

std::string Uuid::uuidString() const {
  char buffer[37];
  uuid_unparse_upper(bytes.data(), buffer);
  return std::string(buffer, 36);
}

}  // namespace platform::foundation

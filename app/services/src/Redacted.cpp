#include "app/services/Redacted.h"

#include <cstddef>
#include <string>

namespace app::services {

std::string redactedLength(std::string_view text) {
  std::size_t characters = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++characters;  // continuation bytes do not start a character
  }
  return "<redacted, " + std::to_string(characters) + (characters == 1 ? " character>" : " characters>");
}

}  // namespace app::services

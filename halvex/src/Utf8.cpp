#include "halvex/Utf8.h"

#include "platform/foundation/Utf8.h"

namespace halvex {

// The repair itself is the platform layer's; the library keeps its own names for it.
bool IsValidUtf8(std::string_view bytes) noexcept { return platform::foundation::isValidUtf8(bytes); }

std::string ToValidUtf8(std::string_view bytes) { return platform::foundation::toValidUtf8(bytes); }

}  // namespace halvex

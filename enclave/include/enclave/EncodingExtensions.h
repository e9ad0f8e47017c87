// Conversions between byte buffers and hex or Base64 text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enclave/Export.h"

namespace enclave {

using Bytes = std::vector<std::uint8_t>;

// Every run of hex digits (either case), read in pairs from the left; a run of odd length ends
// with a one-digit byte. Other characters are skipped and end a run. Nothing when no byte results.
ENCLAVE_EXPORT std::optional<Bytes> fromHex(std::string_view text);
// Two lowercase hex digits per byte, no separator.
ENCLAVE_EXPORT std::string toHex(std::span<const std::uint8_t> bytes);
// Standard Base64 (RFC 4648) with the padding its length needs; any other character, line breaks
// and blanks included, gives nothing.
ENCLAVE_EXPORT std::optional<Bytes> fromBase64(std::string_view text);
// Standard Base64 with "=" padding, on one line.
ENCLAVE_EXPORT std::string toBase64(std::span<const std::uint8_t> bytes);

}  // namespace enclave

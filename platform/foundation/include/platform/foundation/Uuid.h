#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A universally unique identifier, written as 36 characters in upper case
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random (version 4) identifier.
  static Uuid random();

  // Reads the 36-character form, in either letter case; nothing for any other text.
  static std::optional<Uuid> parse(std::string_view text);

  // The 36-character form, upper case.
  std::string uuidString() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace platform::foundation

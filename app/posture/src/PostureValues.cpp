/*
 * Translates network statuses to text and back through one shared table, so the two directions
 * can't disagree.
 */
#include "app/posture/PostureValues.h"

#include <array>
#include <utility>

namespace app::posture {
namespace {

// The size is written out and must grow with each new row. makeNetwork matches these texts against
// the record's own.
constexpr std::array<std::pair<NetworkType::Status, std::string_view>, 6> kStatusTexts = {{
    {NetworkType::Status::wifi, "wifi"},
    {NetworkType::Status::ethernet, "ethernet"},
    {NetworkType::Status::cellular, "cellular"},
    {NetworkType::Status::offline, "offline"},
    {NetworkType::Status::loopback, "loopback"},
    {NetworkType::Status::unknown, "unknown"},
}};

}  // namespace

std::string_view rawValue(NetworkType::Status status) noexcept {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  // Reached only by a status without a row in the table.
  return "unknown";
}

std::optional<NetworkType::Status> networkStatusFromRawValue(std::string_view text) noexcept {
  for (const auto& [value, raw] : kStatusTexts) {
    if (raw == text) return value;
  }
  return std::nullopt;
}

}  // namespace app::posture

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvex/probes/Host.h"

namespace halvex {

// Named kernel settings that the probes read.
struct Sysctl {
  enum class Key { hwModel };
  static constexpr Key hwModel = Key::hwModel;

  // "hw.model".
  static std::string_view rawValue(Key key) noexcept;
  // The key whose raw value is `text`, or nothing.
  static std::optional<Key> fromRawValue(std::string_view text) noexcept;

  // The setting's text; empty when it cannot be read.
  static std::string valueFor(Key key, const ProbeHost& host = liveHost());
};

// The hardware model identifier (the "hw.model" setting); empty when it cannot be read.
std::string model(const ProbeHost& host = liveHost());

struct ProcessInfo {
  // The operating system's build identifier, taken from its version text, or nothing when the
  // text names no build.
  static std::optional<std::string> build(const ProbeHost& host = liveHost());
};

// The build identifier in a version text such as "Version 10.15.7 (Build 19H15)": the second
// word of the first parenthesised part that starts with "B" or "b".
std::optional<std::string> buildFromVersionString(std::string_view versionString);

}  // namespace halvex

#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "halvex/schema/Posture.h"

namespace platform::foundation {
class UserDefaults;
}

namespace app::shell {

// The app's four preferences in the user defaults, stored as texts under their raw values (the
// case names), with no prefix and no separate suite.
enum class DefaultsKey {
  userFeedbackName,
  userFeedbackEmail,
  profileHandle,
  appInstanceId,
};

inline constexpr std::array<DefaultsKey, 4> allDefaultsKeys = {
    DefaultsKey::userFeedbackName, DefaultsKey::userFeedbackEmail, DefaultsKey::profileHandle,
    DefaultsKey::appInstanceId};

std::string_view rawValue(DefaultsKey key);
// The case of a raw value, by exact, case-sensitive match; any other text is no case.
std::optional<DefaultsKey> defaultsKey(std::string_view rawValue);

// Reading and writing the preferences as effects. Both run their work on the thread that runs
// the effect; the store behind them may be used from any thread.
struct DefaultsEnvironment {
  // Stores the value under the key; emits nothing.
  std::function<architecture::Effect<architecture::Never>(DefaultsKey key, const std::string& value)> setString;
  // Emits once, inside the run call: the stored text, or an absent value when none is stored.
  std::function<architecture::Effect<std::optional<std::string>>(DefaultsKey key)> getString;

  // Over the user's standard defaults.
  static DefaultsEnvironment live();
  // Over the given store (it must outlive the environment).
  static DefaultsEnvironment live(platform::foundation::UserDefaults& store);
};

// The stored app instance identifier as a posture answer: VALUE and the text when one is stored,
// else ERROR with an empty error text and an empty value.
Qv_StringMaybe appInstanceIdAnswer(const platform::foundation::UserDefaults& defaults);

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("DefaultsKey", app::shell::DefaultsKey);

template <>
struct architecture::ValueText<app::shell::DefaultsKey> {
  static void write(TextWriter& out, app::shell::DefaultsKey value) { out.raw(app::shell::rawValue(value)); }
};

template <>
struct std::hash<app::shell::DefaultsKey> {
  std::size_t operator()(app::shell::DefaultsKey value) const noexcept {
    return std::hash<std::string_view>()(app::shell::rawValue(value));
  }
};

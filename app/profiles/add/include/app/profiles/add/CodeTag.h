#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "app/services/Redacted.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "shared/Tagged.h"

namespace app::profiles::add {

// The rendezvous code the user enters to import profiles from another device.
struct CodeTag;
using Code = shared::Tagged<CodeTag, std::string>;

// One user-perceived character (an extended grapheme cluster), in UTF-8.
using Character = std::string;

// What changes the code being entered, payload cases first. `invalidEntry` and `filled` are the
// code entry's own outputs: an entry was refused, and the code has reached its full length.
struct CodeAction : std::variant<architecture::Case<"append", Character>, architecture::Case<"set", std::string>,
                                 architecture::Case<"reset">, architecture::Case<"invalidEntry">,
                                 architecture::Case<"dropLast">, architecture::Case<"filled">> {
  using variant::variant;

  template <architecture::CaseName Name>
  static CodeAction make() {
    return CodeAction(architecture::Case<Name>{});
  }
  static CodeAction append(Character character) {
    return CodeAction(architecture::Case<"append", Character>{std::move(character)});
  }
  static CodeAction set(std::string text) { return CodeAction(architecture::Case<"set", std::string>{std::move(text)}); }

  // In a log line a typed character or a pasted text shows only its length.
  void describe(architecture::TextWriter& out) const { services::writeWithSecrets(out, *this, {"append", "set"}); }
};

// The code entry's rules: when a code is complete, which characters count, how they are stored,
// and the full length.
struct CodeEnvironment {
  std::function<bool(const Code&)> isFilled;
  std::function<bool(const Character&)> isValid;
  std::function<Character(const Character&)> transform;
  std::int64_t length = 9;
};

}  // namespace app::profiles::add

ARCHITECTURE_DISPLAY_NAME("CodeTag", app::profiles::add::CodeTag);
ARCHITECTURE_DISPLAY_NAME("CodeAction", app::profiles::add::CodeAction);
ARCHITECTURE_DISPLAY_NAME("CodeEnvironment", app::profiles::add::CodeEnvironment);

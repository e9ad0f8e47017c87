#include "app/profiles/add/CodeReducer.h"

namespace app::profiles::add {

bool isCodeFilled(const Code& code, std::size_t length) { return code.rawValue.size() >= length; }

bool isValidCodeCharacter(const Character& character) {
  if (character.size() != 1) return false;
  const char c = character[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

Character uppercasedCodeCharacter(const Character& character) {
  if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
    return Character(1, static_cast<char>(character[0] - 'a' + 'A'));
  }
  return character;
}

CodeEnvironment liveCodeEnvironment() {
  return CodeEnvironment{[](const Code& code) { return isCodeFilled(code, 9); }, isValidCodeCharacter,
                         uppercasedCodeCharacter, 9};
}

const CodeReducer& codeReducer() {
  static const CodeReducer reducer([](Code&, const CodeAction&, const CodeEnvironment&) {
    return architecture::Effect<CodeAction>::none();
  });
  return reducer;
}

}  // namespace app::profiles::add

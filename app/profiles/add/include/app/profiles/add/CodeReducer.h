#pragma once

#include <cstddef>

#include "app/profiles/add/CodeTag.h"
#include "architecture/Reducer.h"

namespace app::profiles::add {

// The live rules of code entry (CodeEnvironment): nine characters, ASCII letters and digits,
// letters stored in upper case.
CodeEnvironment liveCodeEnvironment();


// True when `code` has at least `length` characters (grapheme clusters).
bool isCodeFilled(const Code& code, std::size_t length);
// True for exactly the ASCII letters and digits.
bool isValidCodeCharacter(const Character& character);
// A letter's upper-case form; any other character unchanged.
Character uppercasedCodeCharacter(const Character& character);

using CodeReducer = architecture::Reducer<Code, CodeAction, CodeEnvironment>;

// The code-entry reducer, built once on first use, over the code alone. Characters are extended
// grapheme clusters; in a pasted text each ill-formed UTF-8 sequence is one (invalid) character.
// Its outputs, `invalidEntry` and `filled`, are value effects.
const CodeReducer& codeReducer();

}  // namespace app::profiles::add

#include "app/profiles/add/CodeReducer.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace app::profiles::add {

namespace {

using architecture::Case;
using architecture::Effect;

// Calls `body(character)` for each user-perceived character (extended grapheme cluster) of the
// UTF-8 `text`, in order, until `body` returns false. Each ill-formed UTF-8 sequence reads as one
// replacement character, so it arrives as a character of its own holding the raw bytes. The text
// is read in place (no UTF-16 copy), in time linear in the bytes visited.
template <class Body>
void forEachCharacter(std::string_view text, Body&& body) {
  if (text.empty()) return;
  // A character break iterator loads rule data when created; each thread keeps its own, as
  // iterators are not safe to share.
  thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (characters == nullptr || U_FAILURE(status)) {
    // Without segmentation rules every byte is a character of its own.
    utext_close(utext);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!body(Character(1, text[i]))) return;
    }
    return;
  }
  characters->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return;
  }
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    if (!body(Character(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))))) break;
  }
  // The iterator keeps a shallow copy that still points at `text`; it is never read again before
  // the next call gives it new text.
  utext_close(utext);
}

// The byte offset where the last character of `text` starts (0 for the empty text).
std::size_t lastCharacterStart(std::string_view text) {
  std::size_t start = 0;
  std::size_t offset = 0;
  forEachCharacter(text, [&](const Character& character) {
    start = offset;
    offset += character.size();
    return true;
  });
  return start;
}

Effect<CodeAction> emit(CodeAction action) { return Effect<CodeAction>::value(std::move(action)); }

}  // namespace

bool isCodeFilled(const Code& code, std::size_t length) {
  if (length == 0) return true;
  std::size_t count = 0;
  forEachCharacter(code.rawValue, [&](const Character&) { return ++count < length; });
  return count >= length;
}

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
  static const CodeReducer reducer([](Code& code, const CodeAction& action, const CodeEnvironment& environment) {
    return std::visit(
        [&](const auto& which) -> Effect<CodeAction> {
          using Which = std::remove_cvref_t<decltype(which)>;
          if constexpr (std::is_same_v<Which, Case<"append", Character>>) {
            if (environment.isFilled(code)) return Effect<CodeAction>::none();
            if (!environment.isValid(which.value)) return emit(CodeAction::make<"invalidEntry">());
            code.rawValue += environment.transform(which.value);
            if (environment.isFilled(code)) return emit(CodeAction::make<"filled">());
            return Effect<CodeAction>::none();
          } else if constexpr (std::is_same_v<Which, Case<"set", std::string>>) {
            // Only the first `length` valid characters are kept, so reading stops there: a pasted
            // text of any size costs no more than its prefix up to them.
            const std::int64_t length = environment.length;
            std::string kept;
            std::int64_t count = 0;
            if (length > 0) {
              forEachCharacter(which.value, [&](const Character& character) {
                if (environment.isValid(character)) {
                  kept += environment.transform(character);
                  ++count;
                }
                return count < length;
              });
            }
            code = Code(std::move(kept));
            if (!which.value.empty() && code.rawValue.empty()) return emit(CodeAction::make<"invalidEntry">());
            if (environment.isFilled(code)) return emit(CodeAction::make<"filled">());
            return Effect<CodeAction>::none();
          } else if constexpr (std::is_same_v<Which, Case<"reset">>) {
            code = Code(std::string());
            return Effect<CodeAction>::none();
          } else if constexpr (std::is_same_v<Which, Case<"dropLast">>) {
            code.rawValue.resize(lastCharacterStart(code.rawValue));
            return Effect<CodeAction>::none();
          } else {
            // invalidEntry and filled are this reducer's own outputs coming back.
            return Effect<CodeAction>::none();
          }
        },
        static_cast<const CodeAction::variant&>(action));
  });
  return reducer;
}

}  // namespace app::profiles::add

/*
 * Gives the flow's state and actions their log text, and offers one optional view of the code
 * being entered. That code sits two variants deep, in the code mode of the import screen, so
 * reading and writing share a lookup that finds nothing on other screens. The key path bundles the
 * same getter and setter for callers that work on the code alone.
 */
#include "app/profiles/add/AddProfile.h"

#include "app/services/Redacted.h"

namespace app::profiles::add {

namespace {
// The code-mode state of a screen, when the screen is the code-entry mode of the import screen.
template <class ScreenT>
auto* codeModeState(ScreenT& screen) {
  using ModeState = std::conditional_t<std::is_const_v<ScreenT>, const CodeModeState, CodeModeState>;
  // Takes its constness from the screen, so the const getter and the mutating setter share this
  // one lookup.
  ModeState* found = nullptr;
  if (auto* import = std::get_if<AC<"import", Mode>>(&screen)) {
    if (auto* code = std::get_if<AC<"code", CodeModeState>>(&import->value)) found = &code->value;
  }
  return found;
}
}  // namespace

void CodeModeState::describe(architecture::TextWriter& out) const {
  out.record("CodeModeState")
      .field("rendCode", services::Redacted{rendCode.rawValue})
      .field("shouldShake", shouldShake)
      .field("shouldShowPasteMenu", shouldShowPasteMenu)
      .field("isLoading", isLoading)
      .field("errorMessage", errorMessage);
}

void Mode::describe(architecture::TextWriter& out) const {
  std::visit(
      [&](const auto& mode) {
        // The case name leads, so the code mode reads as "code(state: ...)" around its own
        // description.
        out.raw(std::remove_cvref_t<decltype(mode)>::caseName).raw("(state: ").value(mode.value).raw(")");
      },
      static_cast<const variant&>(*this));
}

void Navigation::describe(architecture::TextWriter& out) const {
  out.record("Navigation").field("left", left).field("right", right);
}

std::optional<Code> AddProfileState::enteredCode() const {
  if (const auto* state = codeModeState(screen)) return state->rendCode;
  return std::nullopt;
}

// Without a code, or outside code mode, this changes nothing; in particular nullopt does not clear
// the stored code.
void AddProfileState::setEnteredCode(std::optional<Code> code) {
  if (!code) return;
  if (auto* state = codeModeState(screen)) state->rendCode = std::move(*code);
}

architecture::WritableKeyPath<AddProfileState, std::optional<Code>> AddProfileState::enteredCodePath() {
  return {[](const AddProfileState& state) { return state.enteredCode(); },
          [](AddProfileState& state, std::optional<Code> code) { state.setEnteredCode(std::move(code)); }};
}

void AddProfileState::describe(architecture::TextWriter& out) const {
  out.record("AddProfileState")
      .field("screen", screen)
      .field("navigation", navigation)
      .field("cameraStatus", cameraStatus)
      .field("shouldDismissViewController", shouldDismissViewController)
      .field("errorReport", errorReport)
      .field("versionRetirement", versionRetirement)
      .field("camera", camera);
}

void AddProfileAction::describe(architecture::TextWriter& out) const {
  // These two cases carry the code or pasted text; a new case that carries either belongs in this
  // list too.
  services::writeWithSecrets(out, *this, {"onDidPasteValue", "beginImport"});
}

}  // namespace app::profiles::add

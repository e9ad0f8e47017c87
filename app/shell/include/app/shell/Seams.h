#pragma once

// Pieces the shell reaches that live with other features: the in-window toast, the toast at the
// status item and the presentation animator (the kit's, handed the main window and the status
// item on first use), and the authentication prompt. Each is one function here; the feature that
// brings the real piece changes that one definition. Until then the prompt answers nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/ViewController.h"
#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"

namespace app::shell {

// The edge of the main window a toast comes in from.
enum class StartingPosition { fromTop, fromBottom };

namespace toast {
// Shows a success toast in the main window (scheduled on the main queue; returns at once).
void showSuccess(const std::string& message, StartingPosition position);
// Shows an error toast; with `onReportError` it offers the report button, worded by `explicitText`.
void showError(const std::string& message, StartingPosition position, bool explicitText,
               std::function<void()> onReportError);
// The toast at the status item, with an image from `imageURL` or the standard success image.
void showExternalSuccessWithImageURL(const std::string& imageURL, const std::string& text);
void showExternalSuccess(const std::string& text);
}  // namespace toast

// The animator a presentation uses by default.
std::shared_ptr<PresentationAnimator> makeDefaultAnimator();

// Shows the core's prompt at the status item; `onClick` gets the user's answer (true: allow),
// once per answer.
void showAuthenticationPrompt(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick);
// Closes that prompt if it is shown, because nobody waits for its answer any more; the answer not
// given yet is a decline. A prompt the person is at stays on screen, inert, until they leave it.
void closeAuthenticationPrompt();

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("StartingPosition", app::shell::StartingPosition);

template <>
struct architecture::ValueText<app::shell::StartingPosition> {
  static void write(TextWriter& out, app::shell::StartingPosition value) {
    out.raw(value == app::shell::StartingPosition::fromTop ? "fromTop" : "fromBottom");
  }
};

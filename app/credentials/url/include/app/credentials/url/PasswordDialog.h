#pragma once

// The dialog that asks for the account password before a signature.

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "platform/localauth/LocalAuth.h"
#include "shared/ui/Button.h"
#include "shared/ui/TextControls.h"

namespace app::credentials::url {

// A modal dialog in the kit's look: the reason, the password field, a note after a refused
// password, and Cancel and OK. Colours are chosen once, for the appearance it is made in.
class PasswordDialog : public QDialog {
 public:
  PasswordDialog(const std::string& reason, bool previousFailed, QWidget* parent = nullptr);

  shared::ui::Label& message() { return *message_; }
  shared::ui::Label& failureNote() { return *failureNote_; }
  shared::ui::TextField& field() { return *field_; }
  shared::ui::TextButton& okButton() { return *ok_; }
  shared::ui::TextButton& cancelButton() { return *cancel_; }

  // The typed password, taken out of the field (the field is cleared).
  platform::localauth::Password takePassword();

 private:
  shared::ui::Label* message_;
  shared::ui::Label* failureNote_;
  shared::ui::TextField* field_;
  shared::ui::TextButton* ok_;
  shared::ui::TextButton* cancel_;
};

// The password prompt of the live context: shows a PasswordDialog on the main queue and answers
// once, with the password on OK, none on Cancel, Escape, closing the dialog or quitting.
void askForPassword(const std::string& reason, bool previousFailed,
                    std::function<void(std::optional<platform::localauth::Password>)> answer);

}  // namespace app::credentials::url

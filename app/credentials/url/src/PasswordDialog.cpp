/*
 * Shows a password dialog and hands what was typed, or nothing, to a callback. askForPassword
 * builds the dialog in a task on the main queue and wires its signals to a one-shot answer; the
 * constructor lays out the widgets, and takePassword empties the field when the dialog is
 * accepted. Closing, quitting and destruction all lead to the same answer slot, so the callback
 * runs at most once.
 */
#include "app/credentials/url/PasswordDialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <utility>

#include "platform/dispatch/Queues.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"

namespace app::credentials::url {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
namespace B = shared::ui::TextButtonStyle;
namespace p = shared::ui::palette;

PasswordDialog::PasswordDialog(const std::string& reason, bool previousFailed, QWidget* parent)
    : QDialog(parent),
      message_(new sui::Label),
      failureNote_(new sui::Label),
      field_(new sui::TextField),
      ok_(new sui::TextButton),
      cancel_(new sui::TextButton) {
  setWindowTitle(QStringLiteral("Corvane"));
  setModal(true);
  setFixedWidth(360);
  // The colours are picked once, here, so a switch between light and dark while the dialog is open
  // does not restyle these labels.
  const sui::Appearance look = sui::appearanceFor(sui::isDarkAppearance(*this));
  sui::layerBackgroundColor(p::windowBackground(look))(*this);

  const QString text = QStringLiteral("Corvane wants to %1. Enter your password to allow this.")
                           .arg(QString::fromStdString(reason));
  sui::composedStyle<sui::Label>(L::wrapping(), L::font(sui::bodyFont()), L::textColor(p::foreground(look)),
                                 L::text(text))(*message_);
  sui::composedStyle<sui::Label>(L::wrapping(), L::font(sui::captionFont()), L::textColor(p::errorRed(look)),
                                 L::text(QStringLiteral("That password was not accepted. Try again.")))(*failureNote_);
  // A hidden widget takes no room in the layout, so the first attempt shows no gap where the note
  // would be.
  failureNote_->setVisible(previousFailed);

  sui::composedStyle<sui::TextField>(sui::TextFieldStyle::baseStyle(), sui::TextFieldStyle::font(sui::bodyFont()),
                                     sui::TextFieldStyle::placeholder(QStringLiteral("Password")))(*field_);
  field_->setEchoMode(QLineEdit::Password);
  field_->setMinimumHeight(32);

  sui::composedStyle<sui::TextButton>(B::padded(), B::font(sui::buttonFont()), B::text(QStringLiteral("OK")),
                                      B::textColor(Qt::white), B::alignment(Qt::AlignCenter),
                                      B::color(&p::primaryBlue), B::selectionColor(&p::primaryBlueSelected),
                                      B::cornerRadius(4))(*ok_);
  sui::composedStyle<sui::TextButton>(B::padded(), B::font(sui::buttonFont()), B::text(QStringLiteral("Cancel")),
                                      B::textColor(p::linkBlue()), B::alignment(Qt::AlignCenter),
                                      B::cornerRadius(4))(*cancel_);
  connect(ok_, &QAbstractButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
  // Return in the field accepts just as the OK button does, even when the field is empty.
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addWidget(message_);
  column->addWidget(field_);
  column->addWidget(failureNote_);
  column->addLayout(buttons);
  field_->setFocus();
}

// Moves the typed text out as UTF-8 and leaves the field empty, so a second call would return an
// empty password.
platform::localauth::Password PasswordDialog::takePassword() {
  // Every copy made here is overwritten before it goes; the field's own text is replaced first.
  QString typed = field_->text();
  field_->setText(QString(typed.size(), QChar(u'\0')));
  field_->clear();
  QByteArray utf8 = typed.toUtf8();
  typed.fill(QChar(u'\0'));
  platform::localauth::Password password(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
  utf8.fill('\0');
  return password;
}

void askForPassword(const std::string& reason, bool previousFailed,
                    std::function<void(std::optional<platform::localauth::Password>)> answer) {
  // Qt widgets belong to the main thread, so the dialog is made in a task posted there, and
  // callers may be on another thread. The lambda is mutable so that the answer can be moved on
  // instead of copied.
  platform::dispatch::mainQueue()->post([reason, previousFailed, answer = std::move(answer)]() mutable {
    auto* dialog = new PasswordDialog(reason, previousFailed);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The slot is shared because the finished and destroyed handlers each hold a copy of give;
    // emptying it through one must be seen by the other.
    auto once = std::make_shared<std::function<void(std::optional<platform::localauth::Password>)>>(std::move(answer));
    auto give = [once](std::optional<platform::localauth::Password> password) {
      // The slot is emptied before the call, so a signal that fires while the callback runs finds
      // nothing left to call.
      auto done = std::exchange(*once, nullptr);
      if (done) done(std::move(password));
    };
    // The control that had the keys gets them back when the dialog goes, if it is still there.
    QPointer<QWidget> opener(QApplication::focusWidget());
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, give, opener](int result) {
      if (opener != nullptr && opener->isVisible() && opener->isEnabled()) opener->setFocus(Qt::OtherFocusReason);
      // The password is read while the dialog still exists: WA_DeleteOnClose deletes it later,
      // from the event loop. Accepting an empty field gives an empty password, whereas rejecting
      // gives nullopt.
      give(result == QDialog::Accepted ? std::optional(dialog->takePassword()) : std::nullopt);
    });
    // Quitting while the dialog is up cancels; so does a dialog that goes away unanswered.
    QPointer<PasswordDialog> guarded(dialog);
    // With the dialog as context object the connection ends with it, so dialogs already gone leave
    // no handlers behind on the application.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, dialog, [guarded] {
      if (guarded) guarded->reject();
    });
    // Has no context object and captures only the shared slot, since the dialog is already being
    // torn down when this fires. After a normal finish the slot is empty and this does nothing.
    QObject::connect(dialog, &QObject::destroyed, [give] { give(std::nullopt); });
    // Returns at once instead of running a nested event loop; the answer comes later through the
    // signals above.
    dialog->open();
  });
}

}  // namespace app::credentials::url

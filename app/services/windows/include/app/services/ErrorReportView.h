#pragma once

#include <QWidget>

#include "app/services/ServiceWindows.h"
#include "architecture/Cancellable.h"

class QBoxLayout;

namespace shared::ui {
class ActivityIndicator;
class Label;
class TextButton;
class TextField;
class TextInput;
}  // namespace shared::ui

namespace app::services {

// The error-report and feedback form: a title, the failure's description (error mode only), the
// comments, name and e-mail side by side, a line for a validation message, cancel and submit.
// While the report is handed off only the spinner and the cancel button show.
class ErrorReportView : public QWidget {
 public:
  explicit ErrorReportView(ErrorReportStore store, QWidget* parent = nullptr);
  ~ErrorReportView() override;

  // What the inputs hold now: three texts, possibly empty, never absent.
  ErrorReportState::UserInfo currentUserInfo() const;

  void didTapCancelButton();
  void didTapSubmitButton();

  shared::ui::Label& errorLabel() { return *errorLabel_; }
  shared::ui::Label& titleLabel() { return *titleLabel_; }
  shared::ui::Label& commentsLabel() { return *commentsLabel_; }
  shared::ui::Label& nameLabel() { return *nameLabel_; }
  shared::ui::Label& emailLabel() { return *emailLabel_; }
  shared::ui::Label& formErrorLabel() { return *formErrorLabel_; }
  shared::ui::TextField& nameTextField() { return *nameTextField_; }
  shared::ui::TextField& emailTextField() { return *emailTextField_; }
  shared::ui::TextInput& commentsTextInput() { return *commentsTextInput_; }
  shared::ui::TextButton& cancelButton() { return *cancelButton_; }
  shared::ui::TextButton& submitButton() { return *submitButton_; }
  shared::ui::ActivityIndicator& activityIndicator() { return *activityIndicator_; }
  QWidget& errorStackView() { return *errorStackView_; }
  QWidget& formErrorStackView() { return *formErrorStackView_; }

  // The colours the borders have now (for the form's own checks and its tests).
  QColor commentsBorder() const { return commentsBorder_; }
  QColor nameBorder() const { return nameBorder_; }
  QColor emailBorder() const { return emailBorder_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Clicks on the form reach nothing behind it.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void setUpViews();
  void update(const ErrorReportState& state);
  void applyErrorBoxColor();
  void setBorders(std::optional<QColor> comments, std::optional<QColor> name, std::optional<QColor> email);

  shared::ui::Label* errorLabel_;
  shared::ui::Label* titleLabel_;
  shared::ui::Label* commentsLabel_;
  shared::ui::Label* nameLabel_;
  shared::ui::Label* emailLabel_;
  shared::ui::Label* formErrorLabel_;
  shared::ui::TextField* nameTextField_;
  shared::ui::TextField* emailTextField_;
  shared::ui::TextInput* commentsTextInput_;
  shared::ui::TextButton* cancelButton_;
  shared::ui::TextButton* submitButton_;
  QWidget* errorStackView_;
  QWidget* formErrorStackView_;
  shared::ui::ActivityIndicator* activityIndicator_;
  ErrorReportStore store_;
  QColor commentsBorder_;
  QColor nameBorder_;
  QColor emailBorder_;
  architecture::CancellableBag subscriptions_;
};

// Hosts the form on a background that follows the appearance; sends the load action, focuses the
// comments, and closes itself (once) when the state asks for it.
class ErrorReportViewController : public shell::ViewController {
 public:
  explicit ErrorReportViewController(ErrorReportStore store);
  ~ErrorReportViewController() override;

  ErrorReportView& errorReportView() { return *errorReportView_; }
  QWidget& backgroundView() { return *backgroundView_; }

 protected:
  QWidget* loadView() override;

 private:
  void setUpBackground(QWidget& view);
  void setUpErrorReportView(QWidget& view);
  void setUpKeyboard(QWidget& view);

  QWidget* backgroundView_;
  ErrorReportStore store_;
  ErrorReportView* errorReportView_;
  bool dismissed_ = false;
  architecture::CancellableBag subscriptions_;
};

}  // namespace app::services

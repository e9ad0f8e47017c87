/*
 * Builds the report form and the controller that shows it, both working from one store. The view
 * lays out its widgets once and then subscribes; each state that arrives goes through update(),
 * which rewrites texts, borders and visibility, while the buttons only send actions. Two labels,
 * for the failure and for the validation message, move in and out of stack widgets as the state
 * needs them. The controller's loadView() puts the views in place, watches for the dismissal flag
 * and only then sends viewDidLoad, so the answers find both subscribers ready. The subscriptions
 * hold weak pointers, so a state that comes after its receiver has gone is dropped.
 */
#include "app/services/ErrorReportView.h"

#include "PinnedViews.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "app/shell/LegacyEnvironment.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Keyboard.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace app::services {

namespace {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
namespace TB = shared::ui::TextButtonStyle;
namespace TF = shared::ui::TextFieldStyle;
namespace TI = shared::ui::TextInputStyle;
using app::ui::LocalizedString;

// Also the gap between the name and e-mail columns and the space under them, so a change here
// moves more than the outer edges.
constexpr int kSideMargin = 32;
constexpr int kVerticalMargin = 16;
constexpr int kSmallGap = 4;

QString qs(const LocalizedString& text) { return QString::fromStdString(text.text()); }
QFont overpass(int size) { return sui::font(QStringLiteral("Overpass"), size); }

QColor errorBoxColor(bool dark) { return dark ? QColor(68, 68, 68) : QColor(238, 238, 238); }
// Built on first use and kept until the program ends, so the returned reference stays valid.
const QColor& errorRed() {
  static const QColor red(211, 34, 34);
  return red;
}
// The system's light grey: the resting border of the inputs.
const QColor& lightGrey() {
  static const QColor grey(170, 170, 170);
  return grey;
}
// The two blues trade places with the appearance: the one that fills the button in light marks its
// selection in dark, and the other way round.
QColor submitColor(sui::Appearance appearance) {
  return appearance == sui::Appearance::dark ? QColor(44, 88, 181) : QColor(88, 126, 208);
}
QColor submitSelectionColor(sui::Appearance appearance) {
  return appearance == sui::Appearance::dark ? QColor(88, 126, 208) : QColor(44, 88, 181);
}

// Every time a label's text is set, the plain label look comes with it.
void setLabelText(sui::Label& label, const QString& text) { sui::composedStyle(L::plain(), L::text(text))(label); }

// Empties a stack without destroying what was in it, since update() puts the same labels back
// later. The stack must already have its layout.
void clearStack(QWidget& stack) {
  auto* layout = stack.layout();
  // The rest move down after each take, so index 0 serves until takeAt() gives null. The caller
  // owns the item it takes, but not the widget inside; that stays a child of the stack and would
  // go on showing at its old place if it were not hidden.
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) widget->hide();
    delete item;
  }
}

// The submit title is white on blue whatever the title says.
void setSubmitTitle(sui::TextButton& button, const QString& title) {
  sui::composedStyle(TB::text(title), TB::textColor(Qt::white))(button);
  // Inside a button a label paints with the button-text role; the title colour is on window text.
  button.label().setForegroundRole(QPalette::WindowText);
}

// Null when the error holds another case. The pointer aims into `error`, so it is good only as
// long as that object lives.
template <class T>
const T* caseOf(const ErrorReportState::FormError& error) {
  return std::get_if<T>(&error);
}

}  // namespace

// The error label, the form error label and the spinner are given this view as parent because
// setUpViews() puts them in no layout. The other widgets get their parent from the layouts that
// take them in.
ErrorReportView::ErrorReportView(ErrorReportStore store, QWidget* parent)
    : QWidget(parent),
      errorLabel_(new sui::Label(this)),
      titleLabel_(new sui::Label),
      commentsLabel_(new sui::Label),
      nameLabel_(new sui::Label),
      emailLabel_(new sui::Label),
      formErrorLabel_(new sui::Label(this)),
      nameTextField_(new sui::TextField),
      emailTextField_(new sui::TextField),
      commentsTextInput_(new sui::TextInput),
      cancelButton_(new sui::TextButton),
      submitButton_(new sui::TextButton),
      errorStackView_(new QWidget),
      formErrorStackView_(new QWidget),
      activityIndicator_(new sui::ActivityIndicator(this)),
      store_(std::move(store)) {
  // Must come before the subscription: the current state is delivered while subscribing, and
  // update() needs the stacks to have their layouts.
  setUpViews();
  QPointer<ErrorReportView> weak(this);
  store_.subscribe([weak](const ErrorReportState& state) {
        if (!weak.isNull()) weak->update(state);
      })
      ->store(subscriptions_);
}

ErrorReportView::~ErrorReportView() = default;

// Runs once, from the constructor. It stacks header, body and footer in one column and sets the
// error-report texts, which the first update() replaces in feedback mode.
void ErrorReportView::setUpViews() {
  sui::baseViewStyle()(*this);
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(kSideMargin, kVerticalMargin, kSideMargin, kVerticalMargin);
  form->setSpacing(0);

  // Header: the title, centred.
  sui::composedStyle(L::plain(), L::font(overpass(18)), L::alignment(Qt::AlignCenter),
                     L::text(qs(LocalizedString::errorReportTitle())))(*titleLabel_);
  auto* header = new QWidget;
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setContentsMargins(kSideMargin, kVerticalMargin, kSideMargin, kVerticalMargin);
  headerLayout->addWidget(titleLabel_);
  form->addWidget(header);
  form->addSpacing(kVerticalMargin);
  // Pairs with the equal stretch after the body: spare height is split in two, which keeps the
  // body midway between header and footer.
  form->addStretch(1);

  // Body: the error box, the comments, name and e-mail side by side, the validation message.
  auto* body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(0);
  // clearStack() and update() use these layouts without checking for null, so both stacks need
  // theirs before the first state. Without margins an empty stack adds no padding of its own.
  for (QWidget* stack : {errorStackView_, formErrorStackView_}) {
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  sui::composedStyle(L::plain(), L::font(sui::font(QStringLiteral("Overpass Mono"), 10)), L::wrapping(), L::inset())(
      *errorLabel_);
  // It is in no layout yet, so if left visible it would be drawn at the form's top left corner.
  // update() shows it after adding it to its stack.
  errorLabel_->hide();
  applyErrorBoxColor();
  bodyLayout->addWidget(errorStackView_);
  bodyLayout->addSpacing(kVerticalMargin);

  sui::composedStyle(L::plain(), L::font(overpass(13)), L::text(qs(LocalizedString::errorReportCommentsHeader())))(
      *commentsLabel_);
  bodyLayout->addWidget(commentsLabel_);
  bodyLayout->addSpacing(kSmallGap);
  sui::composedStyle(TI::baseStyle(), TI::font(overpass(13)))(*commentsTextInput_);
  commentsTextInput_->setFixedHeight(80);
  bodyLayout->addWidget(commentsTextInput_);
  bodyLayout->addSpacing(kVerticalMargin);

  auto* people = new QGridLayout;
  people->setContentsMargins(0, 0, 0, 0);
  people->setHorizontalSpacing(kSideMargin);
  people->setVerticalSpacing(kSmallGap);
  sui::composedStyle(L::plain(), L::font(overpass(13)), L::text(qs(LocalizedString::errorReportNameHeader())))(*nameLabel_);
  sui::composedStyle(L::plain(), L::font(overpass(13)), L::text(qs(LocalizedString::errorReportEmailHeader())))(*emailLabel_);
  sui::composedStyle(TF::baseStyle(), TF::font(overpass(13)),
                     TF::placeholder(qs(LocalizedString::errorReportNamePlaceholder())))(*nameTextField_);
  sui::composedStyle(TF::baseStyle(), TF::font(overpass(13)),
                     TF::placeholder(qs(LocalizedString::errorReportEmailPlaceholder())))(*emailTextField_);
  nameTextField_->setFixedHeight(32);
  emailTextField_->setFixedHeight(32);
  people->addWidget(nameLabel_, 0, 0);
  people->addWidget(emailLabel_, 0, 1);
  people->addWidget(nameTextField_, 1, 0);
  people->addWidget(emailTextField_, 1, 1);
  // Equal stretch makes the columns equally wide whatever their headings say. In a form 900 wide
  // the body has 900 - 64 = 836, less the gap of 32 leaves 804, so each column gets 402.
  people->setColumnStretch(0, 1);
  people->setColumnStretch(1, 1);
  bodyLayout->addLayout(people);
  bodyLayout->addSpacing(kSideMargin);

  sui::composedStyle(L::plain(), L::font(overpass(13)), L::textColor(errorRed()))(*formErrorLabel_);
  formErrorLabel_->hide();
  bodyLayout->addWidget(formErrorStackView_);
  form->addWidget(body);
  form->addStretch(1);
  form->addSpacing(kVerticalMargin);

  // Footer: cancel on the leading side, submit on the trailing side.
  sui::composedStyle(TB::baseStyle(), TB::padded(), TB::font(overpass(15)),
                     TB::text(qs(LocalizedString::errorReportCancelButton())))(*cancelButton_);
  // The two colours are passed as functions of the appearance, not as one fixed blue.
  sui::composedStyle(TB::baseStyle(), TB::padded(), TB::font(overpass(15)), TB::textColor(Qt::white),
                     TB::color(submitColor), TB::selectionColor(submitSelectionColor),
                     TB::text(qs(LocalizedString::errorReportSubmitButton())))(*submitButton_);
  // Sets the same title again because this helper also changes the label's foreground role, which
  // the style above leaves alone.
  setSubmitTitle(*submitButton_, qs(LocalizedString::errorReportSubmitButton()));
  connect(cancelButton_, &QAbstractButton::clicked, this, [this] { didTapCancelButton(); });
  connect(submitButton_, &QAbstractButton::clicked, this, [this] { didTapSubmitButton(); });
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(0, 0, 0, 0);
  footer->addWidget(cancelButton_, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  footer->addWidget(submitButton_, 0, Qt::AlignVCenter);
  form->addLayout(footer);

  // Lifted over the widgets the layouts have taken in since it was made. It belongs to no layout;
  // resizeEvent() places it.
  activityIndicator_->raise();
}

// Draws the whole state afresh rather than comparing it with the last one. The loading step has to
// stay at the end, because it overrides the visibility that the earlier steps set.
void ErrorReportView::update(const ErrorReportState& state) {
  // Both stacks start empty for each state, so a message that has left the state leaves nothing
  // behind on screen.
  clearStack(*errorStackView_);
  clearStack(*formErrorStackView_);

  // Non-null only in error mode; any other mode takes the feedback texts below.
  if (const auto* failure = std::get_if<architecture::Case<"error", shared::RuntimeError>>(&state.mode)) {
    errorStackView_->layout()->addWidget(errorLabel_);
    setLabelText(*errorLabel_, QString::fromStdString(failure->value.localizedDescription()));
    // setLabelText() has just brought the plain look back, so the monospaced font, wrapping, inset
    // and box colour have to be applied after the text, not before it.
    sui::composedStyle(L::font(sui::font(QStringLiteral("Overpass Mono"), 10)), L::wrapping(), L::inset())(*errorLabel_);
    applyErrorBoxColor();
    errorLabel_->show();
    setLabelText(*commentsLabel_, qs(LocalizedString::errorReportCommentsHeader()));
    setLabelText(*titleLabel_, qs(LocalizedString::errorReportTitle()));
    setSubmitTitle(*submitButton_, qs(LocalizedString::errorReportSubmitButton()));
  } else {
    setLabelText(*commentsLabel_, qs(LocalizedString::sendFeedbackCommentsHeader()));
    setLabelText(*titleLabel_, qs(LocalizedString::sendFeedbackTitle()));
    setSubmitTitle(*submitButton_, qs(LocalizedString::sendFeedbackSubmitButton()));
  }
  // The fields show the stored or typed values; the comments keep what the user typed.
  nameTextField_->setText(QString::fromStdString(state.displayedName.value_or("")));
  // An absent value empties the field. Text typed here survives a new state only if displayedEmail
  // already carries it, and the name works the same way.
  emailTextField_->setText(QString::fromStdString(state.displayedEmail.value_or("")));

  // Points into `state`, which outlives its use here, and stays null when there is nothing to
  // show.
  const std::string* message = nullptr;
  using FE = ErrorReportState::FormError;
  if (const auto* comments = caseOf<architecture::Case<"comments", std::string>>(state.formError)) {
    message = &comments->value;
    setBorders(errorRed(), std::nullopt, std::nullopt);
  } else if (const auto* name = caseOf<architecture::Case<"name", std::string>>(state.formError)) {
    message = &name->value;
    setBorders(std::nullopt, errorRed(), std::nullopt);
  } else if (const auto* email = caseOf<architecture::Case<"email", std::string>>(state.formError)) {
    message = &email->value;
    setBorders(std::nullopt, std::nullopt, errorRed());
  } else if (const auto* submission = caseOf<architecture::Case<"submission", std::string>>(state.formError)) {
    // A failed submission belongs to no single input, so the borders stay as they are.
    message = &submission->value;
  } else if (state.formError == FE::none()) {
    // Only a cleared error resets the borders.
    setBorders(lightGrey(), lightGrey(), lightGrey());
  }
  if (message) {
    formErrorStackView_->layout()->addWidget(formErrorLabel_);
    setLabelText(*formErrorLabel_, QString::fromStdString(*message));
    // Red and the font again follow the text, for the same reason as in the error box.
    sui::composedStyle(L::font(overpass(13)), L::textColor(errorRed()))(*formErrorLabel_);
    formErrorLabel_->show();
  }

  const bool loading = state.isLoading;
  if (loading) activityIndicator_->startAnimation();
  else activityIndicator_->stopAnimation();
  // The cancel button is left out on purpose of this list: it stays visible while a report is
  // being sent. The same loop brings the others back once loading ends.
  for (QWidget* widget : std::initializer_list<QWidget*>{titleLabel_, commentsLabel_, nameLabel_, emailLabel_, nameTextField_,
                                                          emailTextField_, commentsTextInput_, submitButton_,
                                                          errorStackView_, formErrorStackView_}) {
    widget->setVisible(!loading);
  }
  // The error branch above shows the label again at the next state that is not loading.
  if (loading) errorLabel_->hide();
  activityIndicator_->setVisible(loading);
}

// A colour that is given is both stored and drawn; nullopt leaves that input's stored colour and
// border untouched. A name error, for example, passes red in second place only, so the comments
// and e-mail keep the borders they had.
void ErrorReportView::setBorders(std::optional<QColor> comments, std::optional<QColor> name, std::optional<QColor> email) {
  if (comments) {
    commentsBorder_ = *comments;
    sui::composedStyle(TI::border(*comments), TI::font(overpass(13)))(*commentsTextInput_);
  }
  if (name) {
    nameBorder_ = *name;
    sui::composedStyle(TF::border(*name), TF::font(overpass(13)))(*nameTextField_);
  }
  if (email) {
    emailBorder_ = *email;
    sui::composedStyle(TF::border(*email), TF::font(overpass(13)))(*emailTextField_);
  }
}

// Reads the inputs as they stand, without trimming; an untouched input gives an empty string, not
// an absent value.
ErrorReportState::UserInfo ErrorReportView::currentUserInfo() const {
  return ErrorReportState::UserInfo{nameTextField_->text().toStdString(), emailTextField_->text().toStdString(),
                                    commentsTextInput_->textInput().toPlainText().toStdString()};
}

// Only asks. The form closes when the state's dismissal flag reaches the controller's
// subscription.
void ErrorReportView::didTapCancelButton() { store_.send(ErrorReportAction(architecture::Case<"dismissViewController">{})); }

// The inputs are read at the moment of the tap. A validation error comes back as formError and is
// drawn by update().
void ErrorReportView::didTapSubmitButton() {
  store_.send(ErrorReportAction(architecture::Case<"submitErrorReport", ErrorReportState::UserInfo>{currentUserInfo()}));
}

void ErrorReportView::applyErrorBoxColor() {
  L::backgroundColor(errorBoxColor(sui::isDarkAppearance(*this)))(*errorLabel_);
}

// The box has a fixed colour picked for one appearance, so it does not follow a new palette by
// itself and must be picked again.
void ErrorReportView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyErrorBoxColor();
}

// Centres the spinner by hand, using 32 by 32 when it has no valid size hint. At 900 by 550 that
// size lands at x = 434, y = 259.
void ErrorReportView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QSize spinner = activityIndicator_->sizeHint().isValid() ? activityIndicator_->sizeHint() : QSize(32, 32);
  activityIndicator_->setGeometry((width() - spinner.width()) / 2, (height() - spinner.height()) / 2, spinner.width(),
                                  spinner.height());
}

// Accepting ends the press here; an ignored mouse press would travel on to the parent widget.
void ErrorReportView::mousePressEvent(QMouseEvent* event) { event->accept(); }

// ---- The controller ----

ErrorReportViewController::ErrorReportViewController(ErrorReportStore store)
    : backgroundView_(new QWidget), store_(store), errorReportView_(new ErrorReportView(std::move(store))) {}

ErrorReportViewController::~ErrorReportViewController() {
  // Until the view is loaded the two views have no parent to take them.
  if (!isViewLoaded()) {
    delete backgroundView_;
    delete errorReportView_;
  }
}

// The order counts: views in place, then keys, then the dismissal subscription, and viewDidLoad
// after them, so that whatever it sets off is seen by both subscribers.
QWidget* ErrorReportViewController::loadView() {
  auto* view = new QWidget;
  view->setGeometry(0, 0, 900, 550);
  view->resize(900, 550);
  // The background goes in first because later children are stacked over earlier ones.
  setUpBackground(*view);
  setUpErrorReportView(*view);
  setUpKeyboard(*view);

  // Close once when the state asks for it; repeated equal values are ignored.
  auto last = std::make_shared<std::optional<bool>>();
  // A strong pointer would let the controller's own subscription keep it alive. The controller
  // must already be owned by a shared_ptr here, or this stays empty and no dismissal happens.
  std::weak_ptr<ViewController> weak = weak_from_this();
  store_.subscribe([weak, last](const ErrorReportState& state) {
        // `last` starts empty, so the first state passes even when its flag is false. With false,
        // true, true the first is only recorded, the second closes the form and the third stops
        // here. The value is recorded before dismissing, so a state delivered during the dismissal
        // stops here too.
        if (*last == state.shouldDismissViewController) return;
        *last = state.shouldDismissViewController;
        if (!state.shouldDismissViewController) return;
        // Held for the rest of the call: the presenter lets go of the controller as it dismisses it.
        auto self = std::static_pointer_cast<ErrorReportViewController>(weak.lock());
        if (!self) return;
        const ErrorReportStore store = self->store_;
        self->dismiss();
        // Sent after dismiss() has returned, through a copy of the store, so it does not depend on
        // the controller's members.
        store.send(ErrorReportAction::didDismissViewController());
      })
      ->store(subscriptions_);

  // The stored name and e-mail reach the fields in answer to this action.
  store_.send(ErrorReportAction(architecture::Case<"viewDidLoad">{}));
  // The environment may supply no such function, and then the focus is not asked for. The target
  // is the editor inside the comments input, not its frame.
  if (auto& focus = shell::Current().ui.becomeFirstResponder) focus(&errorReportView_->commentsTextInput().textInput());
  return view;
}

void ErrorReportViewController::setUpKeyboard(QWidget& view) {
  ErrorReportView& form = *errorReportView_;
  // Tab goes through the form as it reads: comments, name, e-mail, then Cancel and Send.
  QWidget::setTabOrder(&form.commentsTextInput().textInput(), &form.nameTextField());
  // Each call puts its second widget right after its first, so the pairs must run in order, each
  // beginning where the last one ended.
  QWidget::setTabOrder(&form.nameTextField(), &form.emailTextField());
  QWidget::setTabOrder(&form.emailTextField(), &form.cancelButton());
  QWidget::setTabOrder(&form.cancelButton(), &form.submitButton());
  // Return in a one-line field sends (new lines stay in the comments); Escape cancels.
  QPointer<ErrorReportView> weak(&form);
  // The buttons are looked up when a key arrives; once the form has gone the answer is null.
  sui::installDialogKeys(
      view, [weak]() -> QAbstractButton* { return weak ? &weak->submitButton() : nullptr; },
      [weak]() -> QAbstractButton* { return weak ? &weak->cancelButton() : nullptr; });
  // Whoever gives the form the focus gives it to the comments.
  view.setFocusProxy(&form.commentsTextInput().textInput());
}

// Paints the background for the current appearance, then repaints it at each appearance
// notification.
void ErrorReportViewController::setUpBackground(QWidget& view) {
  backgroundView_->setParent(&view);
  sui::layerBackgroundColor(sui::palette::windowBackground(sui::appearanceFor(sui::isDarkAppearance(view))))(*backgroundView_);
  QPointer<QWidget> background(backgroundView_);
  sui::observeAppearanceUpdated(view, [background](const sui::Notification& note) {
    const auto appearance = sui::appearanceFrom(note);
    // A notification that names no appearance leaves the colour as it is.
    if (!appearance || background.isNull()) return;
    sui::layerBackgroundColor(sui::palette::windowBackground(*appearance))(*background);
  });
}

void ErrorReportViewController::setUpErrorReportView(QWidget& view) {
  errorReportView_->setParent(&view);
  // Both follow the view's size, pinned to its four edges.
  detail::PinnedViews::pin(view, {backgroundView_, errorReportView_});
}

}  // namespace app::services

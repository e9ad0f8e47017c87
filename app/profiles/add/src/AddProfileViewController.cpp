#include "app/profiles/add/AddProfileViewController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTextBoundaryFinder>

#include "app/services/ServiceWindows.h"
#include "app/shell/LegacyEnvironment.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Keyboard.h"
#include "shared/ui/Style.h"

namespace app::profiles::add {

namespace {
namespace sui = shared::ui;

constexpr int kBarBottomGap = 56;



// The first user-perceived character of `text`.
QString firstCharacter(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  return end <= 0 ? text : text.left(end);
}

// The characters a key press types. While Ctrl is held they are the key's own character without
// Ctrl (so Ctrl+C types "c" and Ctrl+Shift+V types "V"); otherwise the event's text.
QString typedCharacters(const QKeyEvent& event) {
  if (!(event.modifiers() & Qt::ControlModifier)) return event.text();
  const int key = event.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    const QChar letter(static_cast<char16_t>(u'a' + (key - Qt::Key_A)));
    return (event.modifiers() & Qt::ShiftModifier) ? QString(letter.toUpper()) : QString(letter);
  }
  if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return QString(QChar(static_cast<char16_t>(key)));
  const QString text = event.text();
  if (!text.isEmpty() && text.front().isPrint()) return text;
  return {};
}

}  // namespace

// An application event filter that hands key presses to the controller's rules. It also takes
// the shortcut-override event of every key it would consume, so the menu's own shortcuts (Ctrl+Q,
// Ctrl+V) do not fire first.
class AddProfileViewController::KeyMonitor : public QObject {
 public:
  explicit KeyMonitor(std::function<bool(const QKeyEvent&, bool send)> handler) : handler_(std::move(handler)) {
    qApp->installEventFilter(this);
  }
  ~KeyMonitor() override {
    if (qApp != nullptr) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) return handler_(static_cast<const QKeyEvent&>(*event), true);
    if (event->type() == QEvent::ShortcutOverride && handler_(static_cast<const QKeyEvent&>(*event), false)) {
      event->accept();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(const QKeyEvent&, bool)> handler_;
};

AddProfileViewController::AddProfileViewController(AddProfileStore store)
    : backgroundView_(new QWidget),
      registerNewProfileView_(new RegisterNewProfileView),
      store_(std::move(store)),
      addProfileView_(new AddProfileView(store_)),
      importChoiceView_(new ImportChoiceView(store_)),
      scanQRCodeView_(new ScanQRCodeView(store_)),
      codeEntryView_(new CodeEntryView(store_)),
      genericErrorView_(new GenericErrorView(store_)),
      navigationControlView_(new NavigationControlView(store_)) {}

AddProfileViewController::~AddProfileViewController() {
  *alive_ = false;
  shell::Current()
      .setup.log(platform::log::LogType::standard, shell::LogCategory::ui, "deinit", __FILE__, "deinit", __LINE__)
      .run([](architecture::Never) {});
  // Before the view is loaded the screens belong to the controller.
  for (QWidget* view : std::initializer_list<QWidget*>{backgroundView_, addProfileView_, registerNewProfileView_,
                                                       importChoiceView_, scanQRCodeView_, codeEntryView_,
                                                       genericErrorView_, navigationControlView_}) {
    if (view->parentWidget() == nullptr) delete view;
  }
}

QWidget* AddProfileViewController::loadView() {
  auto* root = new kit::RootView;
  root->resize(900, 550);
  kit::installWindowBackground(*root, *backgroundView_, alive_);
  setUpViews(*root);
  root->onResize = [this, alive = std::weak_ptr<bool>(alive_), root] {
    if (alive.expired()) return;
    backgroundView_->setGeometry(root->rect());
    const int barHeight = navigationControlView_->sizeHint().height();
    const int barTop = root->height() - kBarBottomGap - barHeight;
    navigationControlView_->setGeometry(0, barTop, root->width(), barHeight);
    for (QWidget* screen : std::initializer_list<QWidget*>{addProfileView_, registerNewProfileView_, importChoiceView_,
                                                           scanQRCodeView_, codeEntryView_, genericErrorView_}) {
      screen->setGeometry(0, 0, root->width(), std::max(0, barTop));
    }
  };
  root->onResize();
  addKeyMonitor();
  // Escape leaves the flow through the bar's Cancel or Close, as a click on it would.
  QPointer<NavigationControlView> bar(navigationControlView_);
  sui::installDialogKeys(*root, {}, [bar]() -> QAbstractButton* { return bar ? &bar->rightButton() : nullptr; });
  // The flow opens with the keys on it and no control singled out; Tab goes to the first control.
  root->setFocus(Qt::OtherFocusReason);

  std::weak_ptr<bool> alive = alive_;
  store_.observe([](const AddProfileState& state) { return kit::observedErrorReport(state.errorReport); }, [this, alive](const std::optional<std::optional<std::string>>& value) {
        if (!alive.expired() && value) presentErrorReport();
      })
      ->store(subscriptions_);
  store_.observe(&AddProfileState::versionRetirement,
                 [this, alive](const std::optional<services::VersionRetirementState>& value) {
                   if (!alive.expired() && value) presentVersionRetirement();
                 })
      ->store(subscriptions_);
  auto weak = weak_from_this();
  store_.observe(&AddProfileState::shouldDismissViewController, [this, alive, weak](bool dismissing) {
        if (alive.expired() || !dismissing) return;
        // Dismissal may release the controller: keep it until the flow has heard back.
        const auto self = weak.lock();
        AddProfileStore store = store_;
        removeKeyMonitor();
        dismiss();
        store.send(AddProfileAction::make<"didDismissViewController">());
      })
      ->store(subscriptions_);
  store_.subscribe([this, alive](const AddProfileState& state) {
        if (!alive.expired()) render(state.screen);
      })
      ->store(subscriptions_);
  store_.send(AddProfileAction::make<"viewDidLoad">());
  return root;
}

void AddProfileViewController::setUpViews(QWidget& root) {
  for (QWidget* screen : std::initializer_list<QWidget*>{addProfileView_, registerNewProfileView_, importChoiceView_,
                                                         scanQRCodeView_, codeEntryView_, genericErrorView_}) {
    screen->setParent(&root);
    screen->setVisible(false);
  }
  // The bar joins last, so Tab reaches its buttons after the screen's own controls, as they read.
  navigationControlView_->setParent(&root);
  navigationControlView_->show();
  navigationControlView_->raise();
}

void AddProfileViewController::render(const Screen& screen) {
  const auto* import = std::get_if<AC<"import", Mode>>(&screen);
  const bool camera = import != nullptr && std::holds_alternative<AC<"camera", CameraModeState>>(import->value);
  addProfileView_->setVisible(std::holds_alternative<AC<"addProfile">>(screen));
  registerNewProfileView_->setVisible(std::holds_alternative<AC<"registerNewProfile">>(screen));
  importChoiceView_->setVisible(std::holds_alternative<AC<"importChoice">>(screen));
  scanQRCodeView_->setVisible(import != nullptr && camera);
  codeEntryView_->setVisible(import != nullptr && !camera);
  genericErrorView_->setVisible(std::holds_alternative<AC<"genericError", shared::RuntimeError>>(screen));
}

void AddProfileViewController::addKeyMonitor() {
  localMonitor_ = std::make_unique<KeyMonitor>(
      [this, alive = std::weak_ptr<bool>(alive_)](const QKeyEvent& event, bool send) {
        if (alive.expired()) return false;
        return handleKey(event, send);
      });
}

void AddProfileViewController::removeKeyMonitor() { localMonitor_.reset(); }

bool AddProfileViewController::handleKey(const QKeyEvent& event, bool send) {
  // Only while the code screen shows and takes input: a screen over the flow (the error report)
  // gets its own keys.
  if (codeEntryView_->isHidden() || !codeEntryView_->isEnabled()) return false;
  const auto modifiers = event.modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::ControlModifier && (event.key() == Qt::Key_Q || event.key() == Qt::Key_V)) {
    if (send) {
      store_.send(event.key() == Qt::Key_Q ? AddProfileAction::make<"quit">() : AddProfileAction::make<"paste">());
    }
    return true;
  }
  if (event.key() == Qt::Key_Backspace) {
    if (send) store_.send(AddProfileAction::code(CodeAction::make<"dropLast">()));
    return true;
  }
  // The keys that move the focus or press the focused button keep doing so on this screen too.
  switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: return false;
    default: break;
  }
  // Space presses a button the person moved the focus to; a code holds no spaces anyway.
  if (event.key() == Qt::Key_Space && qobject_cast<QAbstractButton*>(QApplication::focusWidget()) != nullptr) return false;
  const QString characters = typedCharacters(event);
  if (characters.isEmpty()) return false;
  if (send) store_.send(AddProfileAction::code(CodeAction::append(firstCharacter(characters).toStdString())));
  return true;
}

void AddProfileViewController::presentErrorReport() {
  auto child = store_.scope(&AddProfileState::errorReport, AddProfileAction::errorReportPath());
  const auto& ui = shell::Current().ui;
  const std::shared_ptr<shell::ViewController> top = ui.topViewController ? ui.topViewController() : nullptr;
  if (!top) return;
  ui.present(*top, services::makeErrorReportViewController(std::move(child)));
}

void AddProfileViewController::presentVersionRetirement() {
  auto child = store_.scope(&AddProfileState::versionRetirement, AddProfileAction::versionRetirementPath());
  const auto& ui = shell::Current().ui;
  ui.openApp();
  ui.presentBlocking(services::makeVersionRetirementViewController(std::move(child)));
}

}  // namespace app::profiles::add

/*
 * Builds the installer's single window and keeps it in step with the store. The application
 * delegate starts the run with applicationLaunched, waits for showWindow, builds the window and
 * answers with windowDidShow. The view controller lays out a header and four panels that share one
 * grid cell; clicks only send actions, and the state that comes back decides in render which panel
 * shows. Sizes are measured once while the content is built, so later state changes don't move or
 * resize anything. Palette changes reach the views as appearance notifications posted by the
 * delegate's event filter.
 */
#include "installer/InstallerWindow.h"

#include <algorithm>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

#include "installer/InstallerEnvironment.h"
#include "installer/InstallerLog.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace installer {

namespace L = shared::ui::LabelStyle;
namespace T = shared::ui::TextButtonStyle;
using shared::ui::Appearance;
using shared::ui::StackView;
namespace palette = shared::ui::palette;

// The table is loaded on the first call, for the system languages at that moment, and the same one
// serves the rest of the run. A language switched while the installer is open has no effect on its
// texts.
const shared::ui::StringTable& installerStrings() {
  static const shared::ui::StringTable table =
      shared::ui::loadStringTable(shared::ui::stringTableCandidates(":/installer/strings", shared::ui::systemUiLanguages()));
  return table;
}

QString installerText(std::string_view key, std::initializer_list<std::string> arguments) {
  const std::vector<std::string> list(arguments);
  return QString::fromStdString(shared::ui::localizedText(installerStrings(), key, list));
}

namespace look {
QFont productNameFont() { return shared::ui::font(QStringLiteral("Overpass"), 18); }
QFont optionTitleFont() { return shared::ui::font(QStringLiteral("Overpass"), 15); }
QFont messageFont() { return shared::ui::font(QStringLiteral("Overpass"), 15); }
QFont textButtonFont() { return shared::ui::font(QStringLiteral("Overpass"), 13); }
QFont versionFont() { return shared::ui::font(QStringLiteral("Overpass Light"), 13); }
QFont optionDescriptionFont() { return shared::ui::font(QStringLiteral("Overpass Light"), 13); }
}  // namespace look

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Pins `child` inside `parent` with `inset` on all four edges.
void pin(QWidget& parent, QWidget& child, int inset) {
  // The constructor installs the layout on the parent, and a widget takes only one layout, so pin
  // may be called once per parent. addWidget also makes the child a Qt child of the parent, which
  // then deletes it.
  auto* layout = new QVBoxLayout(&parent);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(0);
  layout->addWidget(&child);
}

StackView* newStack(QWidget* parent, const shared::ui::Style<StackView>& style) {
  auto* stack = new StackView(parent);
  style(*stack);
  return stack;
}

}  // namespace

// ---- InstallButton

InstallButton::InstallButton(bool currentUser, QWidget* parent)
    : Button(parent),
      descriptionStackView(new StackView),
      titleLabel(new shared::ui::Label),
      descriptionLabel(new shared::ui::Label),
      iconView(new shared::ui::ImageView) {
  const QImage icon = shared::ui::namedImage(currentUser ? QStringLiteral("current_user") : QStringLiteral("all_users"));
  const QString title = installerText(currentUser ? "installCurrentUserTitle" : "installAllUsersRecommendedTitle");
  const QString description =
      installerText(currentUser ? "installCurrentUserDescription" : "installAllUsersDescription");

  shared::ui::baseViewStyle()(*this);
  // Both colours are stored as functions of the appearance, not as fixed values, so the right
  // shade can be worked out again after a switch. The first paint below asks for the shade of the
  // current appearance.
  color = [](Appearance appearance) { return palette::buttonBackground(appearance); };
  selectionColor = [](Appearance appearance) { return palette::listSelection(appearance); };
  paintLayer(color(shared::ui::appearanceFor(shared::ui::isDarkAppearance(*this))));

  auto* outer = newStack(this, shared::ui::verticalStackViewStyle());
  pin(*this, *outer, 2 * look::kUnit);

  auto* inner = newStack(outer, shared::ui::verticalStackViewStyle());
  inner->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);  // hugs its content vertically
  outer->addArrangedSubview(inner);

  shared::ui::image(icon)(*iconView);
  // Here palette() is the button's own QPalette, while palette:: elsewhere names the shared
  // colours. The tint is the button's text colour, so icon and title stay alike in light and dark.
  shared::ui::followAppearance(*this, [this] { iconView->setTint(palette().color(QPalette::WindowText)); });
  iconView->setFixedSize(6 * look::kUnit, 6 * look::kUnit);
  inner->addArrangedSubview(iconView);

  shared::ui::composedStyle(L::font(look::optionTitleFont()), L::centered(), L::wrapping(), L::text(title))(*titleLabel);
  inner->addArrangedSubview(titleLabel);

  shared::ui::verticalStackViewStyle()(*descriptionStackView);
  // Set after the style so that this alignment has the last word.
  descriptionStackView->setAlignment(StackView::Alignment::leading);
  // The description sits beside the icon and title group, in a stack of its own, so that
  // setUpContent can give both buttons' descriptions one height without touching the group above.
  outer->addArrangedSubview(descriptionStackView);

  // The description's colour is the button's appearance's, again after each appearance switch.
  shared::ui::composedStyle(L::font(look::optionDescriptionFont()), L::centered(), L::wrapping(), L::text(description))(
      *descriptionLabel);
  shared::ui::followAppearance(*this, [this] {
    L::textColor(palette::secondaryText(shared::ui::appearanceFor(shared::ui::isDarkAppearance(*this))))(*descriptionLabel);
  });
  descriptionStackView->addArrangedSubview(descriptionLabel);
}

// ---- InstallerViewController

InstallerViewController::InstallerViewController(InstallerStore store, QWidget* parent)
    : QWidget(parent),
      allUsersButton(new InstallButton(false)),
      currentUserButton(new InstallButton(true)),
      backgroundView(new QWidget(this)),
      buttonsStackView(new StackView),
      inProgressStackView(new StackView),
      activityIndicator(new shared::ui::ActivityIndicator),
      failedStackView(new StackView),
      succeededStackView(new StackView),
      restartButton(new shared::ui::TextButton),
      quitButton(new shared::ui::TextButton),
      store_(std::move(store)) {
  // The order matters: the content is placed inside the background view, and render works on the
  // panels that setUpContent has styled, hidden and put in the grid. Subscribing therefore comes
  // last.
  setUpBackground();
  setUpContent();
  subscription_ = store_.subscribe([this](const InstallerState& state) { render(state); });
}

void InstallerViewController::setUpBackground() {
  shared::ui::baseViewStyle()(*backgroundView);
  // This is the colour for the appearance at start; appearanceUpdated replaces it after each later
  // switch.
  shared::ui::ensureLayer(*backgroundView).backgroundColor =
      palette::windowBackground(shared::ui::appearanceFor(shared::ui::isDarkAppearance(*this)));
  shared::ui::layerDidChange(*backgroundView);
  pin(*this, *backgroundView, 0);
  shared::ui::observeAppearanceUpdated(*this, [this](const shared::ui::Notification& notification) {
    appearanceUpdated(notification);
  });
}

// Repaints the background in the colour of the appearance named by the notification. A
// notification that yields no appearance, or a background view without a layer, leaves everything
// as it was.
void InstallerViewController::appearanceUpdated(const shared::ui::Notification& notification) {
  const auto appearance = shared::ui::appearanceFrom(notification);
  if (!appearance || shared::ui::layerOf(*backgroundView) == nullptr) return;
  shared::ui::ensureLayer(*backgroundView).backgroundColor = palette::windowBackground(*appearance);
  shared::ui::layerDidChange(*backgroundView);
}

// Builds the header and the four panels, then fixes their sizes. The measuring at the end needs
// the finished texts and fonts, so anything that changes a label or button size belongs before it.
void InstallerViewController::setUpContent() {
  auto* outer = newStack(backgroundView, shared::ui::composedStyle(shared::ui::verticalStackViewStyle(),
                                                                   shared::ui::stackViewSpacing(4 * look::kUnit)));
  pin(*backgroundView, *outer, 8 * look::kUnit);

  // The header: app icon, product name and version.
  auto* header = newStack(outer, shared::ui::verticalStackViewStyle());
  auto* appIcon = new shared::ui::ImageView;
  shared::ui::image(shared::ui::namedImage(QStringLiteral("circle_app_icon")))(*appIcon);
  appIcon->setFixedSize(16 * look::kUnit, 16 * look::kUnit);
  header->addArrangedSubview(appIcon);
  auto* productName = new shared::ui::Label;
  shared::ui::composedStyle(L::font(look::productNameFont()), L::centered(),
                            L::text(qs(configValue(ConfigKey::XCCONFIG_PRODUCT_NAME_MACOS))))(*productName);
  header->addArrangedSubview(productName);
  auto* version = new shared::ui::Label;
  shared::ui::composedStyle(L::font(look::versionFont()), L::centered(),
                            L::text(installerText("installVersion", {configValue(ConfigKey::XCCONFIG_APP_VERSION)})))(*version);
  header->addArrangedSubview(version);
  outer->addArrangedSubview(header);

  // The panels share one place; only the current one shows, and the place keeps the size of the
  // largest, so the window never changes size between states.
  auto* content = new QWidget(outer);
  auto* panels = new QGridLayout(content);
  panels->setContentsMargins(0, 0, 0, 0);
  outer->addArrangedSubview(content);

  shared::ui::composedStyle(shared::ui::horizontalStackViewStyle(), shared::ui::stackViewSpacing(2 * look::kUnit))(*buttonsStackView);
  // The click handlers change no view themselves. They send an action, and the panel switches when
  // the new state arrives in render.
  shared::ui::Button::targetAction([this] { store_.send(InstallerAction::installForAllUsers()); })(*allUsersButton);
  shared::ui::Button::targetAction([this] { store_.send(InstallerAction::installForCurrentUser()); })(*currentUserButton);
  buttonsStackView->addArrangedSubview(allUsersButton);
  buttonsStackView->addArrangedSubview(currentUserButton);
  // The one panel not hidden here: initializing and showWindow choose no panel in render, so this
  // one is already in place until showInstallButtons selects it.
  panels->addWidget(buttonsStackView, 0, 0, Qt::AlignCenter);

  const auto panelStyle = shared::ui::composedStyle(shared::ui::verticalStackViewStyle(), shared::ui::stackViewSpacing(2 * look::kUnit));
  auto message = [](const char* key) {
    auto* label = new shared::ui::Label;
    shared::ui::composedStyle(L::font(look::messageFont()), L::centered(), L::text(installerText(key)))(*label);
    return label;
  };
  // A result panel: its message above a text button. Hidden until its state comes.
  auto resultPanel = [&](StackView& panel, const char* messageKey, shared::ui::TextButton& button, const char* buttonKey,
                         std::function<void()> action) {
    panelStyle(panel);
    panel.addArrangedSubview(message(messageKey));
    shared::ui::composedStyle(T::text(installerText(buttonKey)), T::font(look::textButtonFont()), T::textColor(palette::linkBlue()))(button);
    shared::ui::Button::targetAction(std::move(action))(button);
    panel.addArrangedSubview(&button);
    panel.hide();
    panels->addWidget(&panel, 0, 0, Qt::AlignCenter);
  };

  panelStyle(*inProgressStackView);
  // The indicator is only placed here; render starts it when this panel shows and stops it for the
  // others.
  inProgressStackView->addArrangedSubview(activityIndicator);
  inProgressStackView->addArrangedSubview(message("installInProgressMessage"));
  inProgressStackView->hide();
  panels->addWidget(inProgressStackView, 0, 0, Qt::AlignCenter);

  // A failure is not the end: the button returns to the install options for another try, whereas
  // the button of the success panel below quits.
  resultPanel(*failedStackView, "installFailedMessage", *restartButton, "installFailedCallToAction",
              [this] { store_.send(InstallerAction::returnToStart()); });
  resultPanel(*succeededStackView, "installCompleteMessage", *quitButton, "installCompleteCallToAction",
              [this] { store_.send(InstallerAction::quit()); });

  // Both descriptions take one width: 32 more than the wider default title.
  const int titleWidth = std::max(QFontMetrics(allUsersButton->titleLabel->font()).horizontalAdvance(allUsersButton->titleLabel->text()),
                                  QFontMetrics(currentUserButton->titleLabel->font()).horizontalAdvance(currentUserButton->titleLabel->text()));
  // The wider title decides for both buttons. With titles 150 and 120 pixels wide, all four labels
  // become 150 + 4 * kUnit wide. Widths are fixed before any height is measured, because the
  // labels wrap and their height depends on the width. The title that render may set later for an
  // administrator gets the same width.
  for (InstallButton* button : {allUsersButton, currentUserButton}) {
    button->descriptionLabel->setFixedWidth(titleWidth + 4 * look::kUnit);
    button->titleLabel->setFixedWidth(titleWidth + 4 * look::kUnit);
  }
  // Equal heights for both options and for their descriptions.
  const int descriptionHeight = std::max(allUsersButton->descriptionStackView->sizeHint().height(),
                                         currentUserButton->descriptionStackView->sizeHint().height());
  // Descriptions come before the buttons because a button's size hint includes its description. If
  // the descriptions need 40 and 56 pixels, both get 56, and the button heights measured next
  // already count that.
  for (InstallButton* button : {allUsersButton, currentUserButton}) button->descriptionStackView->setFixedHeight(descriptionHeight);
  const int buttonHeight = std::max(allUsersButton->sizeHint().height(), currentUserButton->sizeHint().height());
  for (InstallButton* button : {allUsersButton, currentUserButton}) button->setFixedHeight(buttonHeight);
  QSize largest;
  for (QWidget* panel : {static_cast<QWidget*>(buttonsStackView), static_cast<QWidget*>(inProgressStackView),
                         static_cast<QWidget*>(failedStackView), static_cast<QWidget*>(succeededStackView)}) {
    // Takes the larger width and the larger height separately: panels of 400 x 180 and 300 x 220
    // give 400 x 220. The empty QSize starts at -1 x -1, so the first panel replaces it.
    largest = largest.expandedTo(panel->sizeHint());
  }
  // A grid layout leaves hidden widgets out of its size, so without this minimum the place would
  // be measured by the visible panel alone.
  content->setMinimumSize(largest);
}

// Brings the panels in line with a state. States without a branch, such as initializing, leave the
// view untouched, and showWindow adjusts the options without choosing a panel.
void InstallerViewController::render(const InstallerState& state) {
  auto show = [&](QWidget* visible) {
    for (QWidget* panel : {static_cast<QWidget*>(buttonsStackView), static_cast<QWidget*>(inProgressStackView),
                           static_cast<QWidget*>(failedStackView), static_cast<QWidget*>(succeededStackView)}) {
      // One pass shows the chosen panel and hides the other three, so two panels never overlap in
      // the shared cell.
      panel->setVisible(panel == visible);
    }
    if (visible == inProgressStackView) {
      activityIndicator->startAnimation();
    } else {
      activityIndicator->stopAnimation();
    }
  };
  std::visit(
      [&](const auto& which) {
        using C = std::decay_t<decltype(which)>;
        if constexpr (std::is_same_v<C, architecture::Case<"showWindow", bool>>) {
          // An administrator is offered the all-users option alone, for the rest of the run.
          if (which.value) {
            L::text(installerText("installAllUsersTitle"))(*allUsersButton->titleLabel);
            // This hides the button itself, not its panel. Qt keeps an explicitly hidden child
            // hidden when its parent is shown again, so the button stays away even after a failed
            // install leads back to the options.
            currentUserButton->hide();
          }
        } else if constexpr (std::is_same_v<C, architecture::Case<"showInstallButtons">>) {
          show(buttonsStackView);
        } else if constexpr (std::is_same_v<C, architecture::Case<"showInstallInProgress">>) {
          show(inProgressStackView);
        } else if constexpr (std::is_same_v<C, architecture::Case<"showInstallFailed">>) {
          show(failedStackView);
        } else if constexpr (std::is_same_v<C, architecture::Case<"showInstallSucceeded">>) {
          show(succeededStackView);
        }
      },
      static_cast<const InstallerState::variant&>(state));
}

// ---- AppDelegate

InstallerStore makeInstallerStore(const InstallerEnvironment& environment) {
  // The store has to start at initializing, the only state in which the reducer acts on
  // applicationLaunched.
  return InstallerStore(InstallerState::initializing(), installerReducer(), environment);
}

AppDelegate::AppDelegate(InstallerStore store) : store_(std::move(store)) {
  subscription_ = store_.subscribe([this](const InstallerState& state) {
    // The window_ test limits this to one window. showInstallerWindow fills window_ in its first
    // statement, so a state that arrives while the window is being built cannot start a second
    // one.
    if (std::holds_alternative<architecture::Case<"showWindow", bool>>(state) && !window_) {
      showInstallerWindow();
      // Sent only after the window and its controller exist. The reducer answers with
      // showInstallButtons, which the controller turns into the first panel choice.
      store_.send(InstallerAction::windowDidShow());
    }
  });
  // The application's palette decides its appearance; each change is posted to the views.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

AppDelegate::~AppDelegate() {
  // The application object may already be gone when the delegate is destroyed, hence the test.
  if (qApp != nullptr) qApp->removeEventFilter(this);
  // The callback holds a bare this, so the subscription is given up before the members it uses are
  // destroyed.
  subscription_.reset();
}

// Starts the whole chain: the admin check runs, its answer sets showWindow, and the subscription
// in the constructor then opens the window.
void AppDelegate::applicationDidFinishLaunching() { store_.send(InstallerAction::applicationLaunched()); }

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // A filter on qApp sees the events of every object in the application, so the test on watched
  // keeps only the application's own palette change and not the copies meant for single widgets.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    shared::ui::postAppearanceUpdated(shared::ui::applicationAppearanceName());
  }
  // The event is only observed. The base class returns false, so it goes on to its receiver.
  return QObject::eventFilter(watched, event);
}

void AppDelegate::showInstallerWindow() {
  window_ = std::make_unique<QMainWindow>();
  window_->setObjectName(QStringLiteral("InstallerWindow"));
  const QString displayName = qs(configValue(ConfigKey::XCCONFIG_INSTALLER_DISPLAY_NAME));
  window_->setWindowTitle(displayName);

  // One menu under the display name, holding Quit.
  QMenu* menu = window_->menuBar()->addMenu(displayName);
  menu->setObjectName(QStringLiteral("Ignored"));
  QAction* quit = menu->addAction(installerText("menuItemQuit"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The window is the connection's context object, so the connection ends with it. This entry
  // quits the application directly, without passing through the store.
  QObject::connect(quit, &QAction::triggered, window_.get(), [] { QCoreApplication::quit(); });

  auto* controller = new InstallerViewController(store_);
  // The main window takes ownership of the controller and deletes it, so no pointer to it is kept
  // here.
  window_->setCentralWidget(controller);
  window_->adjustSize();
  // The fixed size comes after the central widget, which determines the hints, and before the
  // centring below, which uses the final width and height. expandedTo keeps the window from
  // falling under its minimum in either direction.
  window_->setFixedSize(window_->sizeHint().expandedTo(window_->minimumSizeHint()));

  // Closing the window ends the program.
  window_->setAttribute(Qt::WA_QuitOnClose, true);
  if (QScreen* screen = window_->screen()) {
    const QRect frame = screen->geometry();
    // Half of the free space goes on each side, counted from the screen's own origin so that a
    // second screen works too. On a 1920 x 1080 screen at x 1920, a 600 x 400 window lands at 1920
    // + 660 = 2580 and 0 + 340 = 340.
    window_->move(frame.x() + (frame.width() - window_->width()) / 2, frame.y() + (frame.height() - window_->height()) / 2);
  }
  // The window opens with the keys on it and no option singled out (Return alone must not start
  // an install); Tab goes to the first option.
  controller->setFocus(Qt::OtherFocusReason);
  // Focus was set while the window was still hidden; Qt remembers it and applies it once the
  // window becomes active. Raising and activating then ask for the window to come in front of the
  // others.
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace installer

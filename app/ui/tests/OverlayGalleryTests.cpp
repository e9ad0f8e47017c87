// Draws the in-window toasts, the status-item toast and the popover in the light and the dark
// appearance and saves the pictures for review (CORVANE_SCREENSHOT_DIR, else a folder in the
// temporary directory).
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

#include <tuple>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/ExternalToast.h"
#include "app/ui/LocalizedString.h"
#include "app/ui/Popover.h"
#include "app/ui/Toast.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"

namespace ui = app::ui;
namespace p = shared::ui::palette;
using namespace std::chrono_literals;

namespace {

// Every slide ends at once, its completion included.
void slideAtOnce() {
  ui::setSlideRunner([](QWidget&, ui::Slide slide) {
    slide.apply(slide.to);
    if (slide.completion) slide.completion();
  });
}

// A main window of one appearance with the in-window toast in it, on a loop of virtual time.
struct ToastWindow {
  explicit ToastWindow(bool dark) {
    setDarkPalette(dark);
    shared::ui::layerBackgroundColor(p::windowBackground(shared::ui::appearanceFor(dark)))(window);
    window.resize(480, 550);
    toast.setContentViewSource([this] { return &window; });
  }
  std::tuple<std::shared_ptr<platform::dispatch::VirtualTimeLoop>&, QWidget&, ui::Toast&> parts() {
    return {loop, window, toast};
  }

  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue main{loop};
  QWidget window;
  ui::Toast toast;
};

void save(const QImage& picture, const QString& name, bool dark) {
  const QString path = QDir(kitScreenshotDir()).filePath(name + (dark ? "-dark.png" : "-light.png"));
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
}

TEST(OverlayGallery, SavesTheToastsInAMainWindow) {
  qtTestApp();
  slideAtOnce();
  for (bool dark : {false, true}) {
    ToastWindow shown(dark);
    auto [loop, window, toast] = shown.parts();
    window.show();

    toast.showSuccess("Profile imported.", ui::Toast::StartingPosition::fromBottom);
    loop->runUntilIdle();
    save(window.grab().toImage(), "toast-success", dark);

    toast.showError("The sign-in could not be completed because the server did not answer in time. Try again later.",
                    ui::Toast::StartingPosition::fromTop, true, [] {});
    loop->runUntilIdle();
    save(window.grab().toImage(), "toast-error", dark);

    // The longest cause there is, as the card and the sign-in show it.
    toast.showError(ui::LocalizedString::localAuthenticationUnavailableWithReason(
                        "the PAM service \"corvane\" is not set up. An administrator can add /etc/pam.d/corvane.")
                        .text(),
                    ui::Toast::StartingPosition::fromBottom, false, [] {});
    loop->runUntilIdle();
    save(window.grab().toImage(), "toast-local-auth-unavailable", dark);

    // A sign-in whose page stopped waiting: nothing to report, so no report button.
    toast.showError(ui::LocalizedString::signingPageStoppedWaiting().text(), ui::Toast::StartingPosition::fromBottom,
                    false, nullptr);
    loop->runUntilIdle();
    save(window.grab().toImage(), "toast-page-stopped-waiting", dark);
  }
  ui::setSlideRunner(nullptr);
  setDarkPalette(false);
}

// An error notice with the keys on its REPORT button, and the same window once the notice has
// slid out: the notice is gone and the keys have moved on to the window's next control.
TEST(OverlayGallery, SavesAToastWithTheKeysAndTheWindowAfterItHasGone) {
  qtTestApp();
  slideAtOnce();
  namespace T = shared::ui::TextButtonStyle;
  for (bool dark : {false, true}) {
    ToastWindow shown(dark);
    auto [loop, window, toast] = shown.parts();
    for (const auto& [title, top] : {std::pair{"Set up other devices", 40}, std::pair{"About this profile", 90}}) {
      auto* control = new shared::ui::TextButton(&window);
      shared::ui::composedStyle(T::font(shared::ui::captionFont()), T::textColor(ui::systemBlue()),
                                T::text(QString::fromLatin1(title)))(*control);
      control->setGeometry(40, top, control->sizeHint().width(), control->sizeHint().height());
    }
    window.show();
    window.activateWindow();
    for (int turn = 0; turn < 100 && !window.isActiveWindow(); ++turn) QApplication::processEvents();

    toast.showError(ui::LocalizedString::localAuthenticationUnavailableWithReason(
                        "the PAM service \"corvane\" is not set up. An administrator can add /etc/pam.d/corvane.")
                        .text(),
                    ui::Toast::StartingPosition::fromBottom, false, [] {});
    loop->runUntilIdle();
    ui::ToastView* view = toast.toastView();
    view->reportErrorButton().setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    save(window.grab().toImage(), "toast-keys-on-report", dark);

    loop->advanceBy(8s);  // the longest a notice stays
    EXPECT_TRUE(view->isHidden());
    QApplication::processEvents();
    save(window.grab().toImage(), "toast-gone-keys-moved-on", dark);
  }
  ui::setSlideRunner(nullptr);
  setDarkPalette(false);
}

TEST(OverlayGallery, SavesTheStatusItemToast) {
  qtTestApp();
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    auto loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
    platform::dispatch::ScopedMainQueue main(loop);
    ui::ExternalToast toast;
    toast.show(shared::ui::checkImage(), ui::systemGreen(), QStringLiteral("Signed in to Example Corp on this computer."));
    save(toast.content().grab().toImage(), "status-toast", dark);
    // A failure while the main window is hidden shows here, with its cause.
    toast.show(shared::ui::cancelImage(), ui::systemRed(),
               QString::fromStdString(ui::LocalizedString::localAuthenticationUnavailableWithReason(
                                          "the PAM service \"corvane\" is not set up. An administrator can add "
                                          "/etc/pam.d/corvane.")
                                          .text()));
    save(toast.content().grab().toImage(), "status-toast-local-auth-unavailable", dark);
    toast.show(shared::ui::cancelImage(), ui::systemRed(),
               QString::fromStdString(ui::LocalizedString::signingPageStoppedWaiting().text()));
    save(toast.content().grab().toImage(), "status-toast-page-stopped-waiting", dark);
  }
  setDarkPalette(false);
}

TEST(OverlayGallery, SavesThePopover) {
  qtTestApp();
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    ui::Popover popover(QString::fromStdString(ui::LocalizedString::popoverSetUpTitle().text()),
                        QString::fromStdString(ui::LocalizedString::popoverSetUpBody().text()));
    popover.setContentView(popover.makeContentView());
    QWidget control;
    control.show();
    popover.showBelow(control);
    save(popover.popover().grab().toImage(), "popover", dark);
    popover.dismiss();
  }
  setDarkPalette(false);
}

}  // namespace

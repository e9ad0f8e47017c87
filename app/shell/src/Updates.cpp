#include "app/shell/Updates.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/services/Version.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/LocalizedString.h"
#include "platform/dispatch/Queues.h"
#include "shared/Config.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Keyboard.h"

namespace app::shell {

namespace {

using platform::update::UpdateError;
using ui::LocalizedString;

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const LocalizedString& text) { return QString::fromStdString(text.text()); }

}  // namespace

std::string byteCountText(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  while (value >= 1000.0 && unit < 2) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

UpdateWindow::UpdateWindow(const platform::update::FeedEntry& entry, const std::string& newVersion,
                           const std::string& currentVersion)
    : header_(new QLabel(this)),
      message_(new QLabel(this)),
      notes_(new shared::ui::TextButton(this)),
      laterButton_(new QPushButton(this)),
      updateButton_(new QPushButton(this)),
      progressBar_(new QProgressBar(this)),
      status_(new QLabel(this)) {
  setWindowTitle(qs(LocalizedString::updateWindowTitle()));
  setWindowFlag(Qt::Dialog);
  setObjectName(QStringLiteral("UpdateWindow"));
  setFixedSize(480, 200);

  header_->setText(qs(LocalizedString::updateWindowHeader()));
  header_->setFont(shared::ui::font(QStringLiteral("Overpass"), 18));
  header_->setWordWrap(true);
  message_->setText(qs(LocalizedString::updateWindowMessage(newVersion, currentVersion)));
  message_->setFont(shared::ui::font(QStringLiteral("Overpass"), 13));
  message_->setWordWrap(true);
  notesURL_ = entry.releaseNotesURL;
  const QString notesURL = qs(notesURL_);
  // A link in the app's link colour, which reads on both backgrounds. It is a button of the kit, so
  // that it is one Tab stop with the app's ring and Return opens it like a click.
  shared::ui::composedStyle(shared::ui::TextButtonStyle::font(shared::ui::font(QStringLiteral("Overpass"), 13)),
                            shared::ui::TextButtonStyle::text(qs(LocalizedString::updateWindowReleaseNotesLabel())),
                            shared::ui::TextButtonStyle::textColor(QColor(29, 136, 236)))(*notes_);
  notes_->setCursor(Qt::PointingHandCursor);
  notes_->setVisible(QUrl(notesURL, QUrl::StrictMode).isValid() && !notesURL.isEmpty());
  connect(notes_, &QAbstractButton::clicked, this, [this] {
    if (onReleaseNotes) onReleaseNotes(notesURL_);
  });

  laterButton_->setText(qs(LocalizedString::alertRemindMeLater()));
  updateButton_->setText(qs(LocalizedString::alertUpdate()));
  updateButton_->setDefault(true);
  for (QPushButton* button : {laterButton_, updateButton_}) {
    button->setFont(shared::ui::font(QStringLiteral("Overpass"), 13));
    // The app's focus ring, as on every other screen: the style's own mark on a focused button is
    // hard to tell from the default button's.
    shared::ui::showsFocusRing(*button);
  }
  connect(laterButton_, &QPushButton::clicked, this, [this] {
    if (onLater) onLater();
  });
  connect(updateButton_, &QPushButton::clicked, this, [this] {
    if (onUpdate) onUpdate();
  });
  // Tab goes round the link, "Remind Me Later" and "Update" in reading order.
  setTabOrder(notes_, laterButton_);
  setTabOrder(laterButton_, updateButton_);
  // Return presses "Remind Me Later" when it has the focus and "Update" otherwise (the link and
  // "Update" take Return themselves while focused); Escape puts the offer off. Once the download
  // runs, both buttons are gone and the keys do nothing.
  shared::ui::installDialogKeys(
      *this,
      [this]() -> QAbstractButton* { return laterButton_->hasFocus() ? laterButton_ : updateButton_; },
      [this]() -> QAbstractButton* { return laterButton_; });
  // The offer opens on "Update", the button Return presses.
  updateButton_->setFocus(Qt::OtherFocusReason);

  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 1000);
  progressBar_->hide();
  status_->setFont(shared::ui::font(QStringLiteral("Overpass"), 13));
  status_->hide();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(laterButton_);
  buttons->addWidget(updateButton_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(8);
  layout->addWidget(header_);
  layout->addWidget(message_);
  layout->addWidget(notes_, 0, Qt::AlignLeft);  // as wide as its text, so its ring hugs it
  layout->addWidget(progressBar_);
  layout->addWidget(status_);
  layout->addStretch(1);
  layout->addLayout(buttons);
  restyle();
}

void UpdateWindow::showProgress(std::uint64_t received, std::uint64_t total) {
  if (!progressBar_->isVisibleTo(this)) {
    notes_->hide();
    laterButton_->hide();
    updateButton_->hide();
    progressBar_->show();
    status_->show();
  }
  const std::uint64_t shown = total == 0 ? 0 : std::min<std::uint64_t>(received, total) * 1000 / total;
  progressBar_->setValue(static_cast<int>(shown));
  status_->setText(qs(LocalizedString::windowsDownloadStatusDownloading(byteCountText(received), byteCountText(total))));
}

void UpdateWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) restyle();
}

void UpdateWindow::restyle() {
  const auto appearance = shared::ui::appearanceFor(shared::ui::isDarkAppearance(*this));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, shared::ui::palette::windowBackground(appearance));
  palette.setColor(QPalette::WindowText, shared::ui::palette::foreground(appearance));
  setAutoFillBackground(true);
  setPalette(palette);
  QPalette secondary = message_->palette();
  secondary.setColor(QPalette::WindowText, shared::ui::palette::secondaryText(appearance));
  status_->setPalette(secondary);
}

UpdateMessage updateErrorMessage(const UpdateError& error) {
  // Every failure warns. The detail (a path, an errno text, the HTTP library's own words) goes to
  // the log only.
  const auto warning = [](const LocalizedString& text) {
    return UpdateMessage{text.text(), UpdateMessage::Icon::warning};
  };
  switch (error.kind) {
    case UpdateError::Kind::untrusted:
      return warning(LocalizedString::updateErrorVerifyTrust());
    case UpdateError::Kind::digest:
    case UpdateError::Kind::unsafeArchive:
      return warning(LocalizedString::updateErrorHash());
    case UpdateError::Kind::unreachable:
      // Nothing was installed: the feed, its signature or the archive could not be fetched.
      return warning(LocalizedString::coreErrorNetworkCommunication());
    case UpdateError::Kind::launch:
      break;
  }
  return warning(LocalizedString::updateExecuteFailed(error.detail));
}

UpdaterServices UpdaterServices::live() {
  UpdaterServices services;
  services.settings = platform::update::Settings::live();
  const std::string version = shared::configValue(shared::ConfigKey::XCCONFIG_APP_VERSION);
  services.currentVersion = version + "." + shared::configValue(shared::ConfigKey::XCCONFIG_APP_BUILD_NUMBER);
  services.displayedVersion = version;
  // On the global queue, which grows a thread for work that blocks (a download) and is ended with
  // the app: a thread of its own would outlive the quit.
  services.inBackground = [](std::function<void()> work) { platform::dispatch::globalQueue()->post(std::move(work)); };
  services.onMain = [](std::function<void()> work) { platform::dispatch::mainQueue()->post(std::move(work)); };
  services.showMessage = [](const UpdateMessage& message) {
    const auto icon = message.icon == UpdateMessage::Icon::warning ? QMessageBox::Warning : QMessageBox::Information;
    auto* box =
        new QMessageBox(icon, qs(LocalizedString::updateWindowTitle()), qs(message.text), QMessageBox::NoButton);
    box->addButton(qs(LocalizedString::alertOkay()), QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    box->raise();
  };
  services.showWindow = [](UpdateWindow& window) {
    window.show();
    window.raise();
    window.activateWindow();
  };
  services.launch = platform::update::launchInstaller;
  services.quit = [] { Current().quit.run([](architecture::Never) {}); };
  services.logError = [](const std::string& message) {
    Current().logging.logError(LogCategory::other, message).run([](architecture::Never) {});
  };
  services.openURL = [](const std::string& url) {
    Current().openURL(QUrl(qs(url))).run([](architecture::Never) {});
  };
  return services;
}

Updater::~Updater() = default;

const std::shared_ptr<Updater>& Updater::shared() {
  // Never destroyed: its window must not outlive the application object at exit.
  static const auto* updater = new std::shared_ptr<Updater>(std::make_shared<Updater>(UpdaterServices::live()));
  return *updater;
}

void Updater::checkForUpdates() {
  if (busy_) {
    if (window_) services_.showWindow(*window_);
    return;
  }
  if (services_.settings.feedURL.empty()) {
    services_.showMessage({std::string(platform::update::kNoFeedText)});
    return;
  }
  busy_ = true;
  std::weak_ptr<Updater> weak = weak_from_this();
  services_.inBackground([weak, settings = services_.settings, onMain = services_.onMain] {
    auto feed = platform::update::fetchFeed(settings);
    onMain([weak, feed = std::move(feed)] {
      if (auto self = weak.lock()) self->onFeed(feed);
    });
  });
}

void Updater::onFeed(const std::expected<std::optional<platform::update::FeedEntry>, UpdateError>& feed) {
  if (!feed) return fail(feed.error());
  // A signed feed whose entry does not parse offers nothing newer, like an older or equal one.
  if (!*feed || services::Version::compare((*feed)->fullVersion(), services_.currentVersion) <= 0) {
    finish();
    services_.showMessage({LocalizedString::updateNoneAvailable().text()});
    return;
  }
  const platform::update::FeedEntry entry = **feed;
  // The displayer appends the build number to the first of the pair that is a plain version:
  // the running one goes first, since the number is the running build's.
  std::string current = services_.displayedVersion;
  std::string offered = entry.version;
  services::VersionDisplay().formatVersion(current, offered);
  window_ = std::make_unique<UpdateWindow>(entry, offered, current);
  std::weak_ptr<Updater> weak = weak_from_this();
  window_->onLater = [weak] {
    if (auto self = weak.lock()) self->finish();
  };
  window_->onUpdate = [weak, entry] {
    if (auto self = weak.lock()) self->download(entry);
  };
  window_->onReleaseNotes = [weak](const std::string& url) {
    if (auto self = weak.lock()) self->services_.openURL(url);
  };
  services_.showWindow(*window_);
}

void Updater::download(const platform::update::FeedEntry& entry) {
  window_->showProgress(0, entry.size);
  std::weak_ptr<Updater> weak = weak_from_this();
  services_.inBackground([weak, entry, settings = services_.settings, onMain = services_.onMain] {
    auto bundle = platform::update::downloadInstaller(settings, entry, [weak, onMain](std::uint64_t received, std::uint64_t total) {
      onMain([weak, received, total] {
        if (auto self = weak.lock(); self && self->window_) self->window_->showProgress(received, total);
      });
    });
    onMain([weak, bundle = std::move(bundle)] {
      if (auto self = weak.lock()) self->onDownloaded(bundle);
    });
  });
}

void Updater::onDownloaded(const std::expected<std::filesystem::path, UpdateError>& bundle) {
  if (!bundle) return fail(bundle.error());
  if (auto launched = services_.launch(*bundle); !launched) return fail(launched.error());
  // The installer takes over from here, as the platform's update framework hands over: the app
  // ends so that its files can be replaced.
  finish();
  services_.quit();
}

void Updater::fail(const UpdateError& error) {
  services_.logError("Update failed: " + error.detail);
  finish();
  services_.showMessage(updateErrorMessage(error));
}

void Updater::finish() {
  busy_ = false;
  if (window_) {
    window_->hide();
    // The window may be the sender of the click that ends the update: let it go once the event
    // is done with it.
    window_.release()->deleteLater();
  }
}

}  // namespace app::shell

// "Check for Updates…" and the retirement notice's "Update": the signed feed is read off the main
// thread, compared with the running version, offered in the update window, and an accepted update
// is downloaded with its progress shown, checked, started, and the app quits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "platform/update/Update.h"
#include "shared/ui/Button.h"

namespace app::shell {

// The update window: the offer (header, versions, release-notes link, "Remind Me Later" and
// "Update"), then, once accepted, the download's progress in its place.
class UpdateWindow : public QWidget {
 public:
  // `newVersion` and `currentVersion` as they are shown.
  UpdateWindow(const platform::update::FeedEntry& entry, const std::string& newVersion, const std::string& currentVersion);

  // Switches to the progress page (on the first call) and shows `received` of `total` bytes.
  void showProgress(std::uint64_t received, std::uint64_t total);
  bool showsProgress() const { return !progressBar_->isHidden(); }

  std::function<void()> onUpdate;
  std::function<void()> onLater;
  std::function<void(const std::string& url)> onReleaseNotes;

  QLabel& headerLabel() { return *header_; }
  QLabel& messageLabel() { return *message_; }
  shared::ui::TextButton& releaseNotesButton() { return *notes_; }
  QPushButton& updateButton() { return *updateButton_; }
  QPushButton& laterButton() { return *laterButton_; }
  QProgressBar& progressBar() { return *progressBar_; }
  QLabel& statusLabel() { return *status_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();

  QLabel* header_;
  QLabel* message_;
  shared::ui::TextButton* notes_;
  QPushButton* laterButton_;
  QPushButton* updateButton_;
  QProgressBar* progressBar_;
  QLabel* status_;
  std::string notesURL_;
};

// A byte count as the progress line shows it: "512 bytes", "1.5 MB".
std::string byteCountText(std::uint64_t bytes);

// Something the updater tells the user in a small window of its own: a text, and an icon that
// warns of a failure or only informs.
struct UpdateMessage {
  enum class Icon { information, warning };
  std::string text;
  Icon icon = Icon::information;
  bool operator==(const UpdateMessage&) const = default;
};

// What the updater needs from the app; `live()` is the running app's.
struct UpdaterServices {
  platform::update::Settings settings;
  // "<XCCONFIG_APP_VERSION>.<XCCONFIG_APP_BUILD_NUMBER>", compared with the feed's.
  std::string currentVersion;
  // "XCCONFIG_APP_VERSION", shown.
  std::string displayedVersion;
  // Runs work off the main thread; its results come back through `onMain`.
  std::function<void(std::function<void()>)> inBackground;
  std::function<void(std::function<void()>)> onMain;
  std::function<void(const UpdateMessage& message)> showMessage;
  std::function<void(UpdateWindow&)> showWindow;
  std::function<std::expected<void, platform::update::UpdateError>(const std::filesystem::path& bundle)> launch;
  std::function<void()> quit;
  std::function<void(const std::string&)> logError;
  std::function<void(const std::string& url)> openURL;

  static UpdaterServices live();
};

// The message shown for a failure.
UpdateMessage updateErrorMessage(const platform::update::UpdateError& error);

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  explicit Updater(UpdaterServices services) : services_(std::move(services)) {}
  ~Updater();

  // The app's one updater, made on first use on the main thread.
  static const std::shared_ptr<Updater>& shared();

  // Checks the feed; does nothing while a check or a download is under way.
  void checkForUpdates();
  bool busy() const { return busy_; }
  UpdateWindow* window() const { return window_.get(); }

 private:
  void onFeed(const std::expected<std::optional<platform::update::FeedEntry>, platform::update::UpdateError>& feed);
  void download(const platform::update::FeedEntry& entry);
  void onDownloaded(const std::expected<std::filesystem::path, platform::update::UpdateError>& bundle);
  void fail(const platform::update::UpdateError& error);
  void finish();

  UpdaterServices services_;
  bool busy_ = false;
  std::unique_ptr<UpdateWindow> window_;
};

}  // namespace app::shell

// The live context end to end, offscreen: the password dialog on the GUI thread, PAM on a worker
// with a throw-away service folder, and the answer on the worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "QtTestApp.h"
#include "app/credentials/url/LocalAuthentication.h"
#include "app/credentials/url/PasswordDialog.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"

namespace fs = std::filesystem;
using namespace app::credentials::url;
using platform::nexal::AuthenticationFailure;
using Result = std::expected<void, AuthenticationFailure>;

namespace {

// A private temporary folder holding one PAM service file named "corvane" with the given stack,
// removed together with the object.
class ServiceFolder {
 public:
  explicit ServiceFolder(const std::string& stack) {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    std::string pattern = (fs::temp_directory_path() / "corvane-pam-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the file is complete before PAM
    // can read it.
    std::ofstream(path_ / "corvane") << stack;
  }
  ~ServiceFolder() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The test body runs on the GUI thread and has to keep processing events, because the dialog lives
// there while PAM waits on a worker for what is typed.
class LivePasswordDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    setDarkPalette(false);
    queue_ = std::make_unique<platform::dispatch::ScopedMainQueue>(platform::dispatch::QtMainQueue::create());
  }
  void TearDown() override {
    ::unsetenv("CORVANE_PAM_CONFDIR");
    queue_.reset();
  }

  // Has to come before start(), so that the check finds this folder. setenv copies the text, so
  // the pointer need not stay valid.
  void useService(const ServiceFolder& folder) { ::setenv("CORVANE_PAM_CONFDIR", folder.path().c_str(), 1); }

  // Returns without waiting. The callback runs on the worker, so it stores its answer under the
  // lock for answer() to pick up.
  void start() {
    promptForLocalAuthentication(std::nullopt, false, [this](Result result) {
      std::lock_guard lock(mutex_);
      ++answers_;
      result_ = std::move(result);
      thread_ = std::this_thread::get_id();
    });
  }

  // Lets the GUI thread run until `done` holds (or five seconds pass).
  template <class F>
  bool spinUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Handles events for at most about 5 ms a turn, so the condition and the deadline are looked
      // at again soon.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  // Waits for a visible password dialog and returns null if none shows up in time. Hidden ones are
  // passed over, so a dialog already dealt with is not found again.
  PasswordDialog* nextDialog() {
    PasswordDialog* found = nullptr;
    spinUntil([&found] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = dynamic_cast<PasswordDialog*>(widget);
        if (dialog && dialog->isVisible()) found = dialog;
      }
      return found != nullptr;
    });
    return found;
  }

  // Gives nothing when the time runs out, so a missing answer fails the comparison in the test
  // instead of hanging it.
  std::optional<Result> answer() {
    spinUntil([this] {
      std::lock_guard lock(mutex_);
      return answers_ > 0;
    });
    std::lock_guard lock(mutex_);
    return result_;
  }

  // Guards the three members below, which the worker writes and the GUI thread reads.
  std::mutex mutex_;
  int answers_ = 0;
  std::optional<Result> result_;
  std::thread::id thread_;
  std::unique_ptr<platform::dispatch::ScopedMainQueue> queue_;
};

void type(PasswordDialog& dialog, const QString& text) { dialog.field().setText(text); }

}  // namespace

TEST_F(LivePasswordDialog, PermitSucceedsAndTheAnswerComesOnTheWorker) {
  ServiceFolder folder("auth required pam_permit.so\naccount required pam_permit.so\n");
  useService(folder);
  start();
  PasswordDialog* dialog = nextDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isModal());
  EXPECT_TRUE(dialog->message().text().contains(QString::fromStdString(biometricPromptReason(false))));
  EXPECT_FALSE(dialog->failureNote().isVisibleTo(dialog));
  type(*dialog, "secret");
  dialog->okButton().click();
  EXPECT_EQ(answer(), Result());
  // Reading thread_ without the lock is fine here: answer() has already seen the count under the
  // lock, and the worker wrote both in one locked section.
  EXPECT_NE(thread_, std::this_thread::get_id());
}

TEST_F(LivePasswordDialog, DenyAsksThreeTimesThenFails) {
  ServiceFolder folder("auth required pam_deny.so\naccount required pam_permit.so\n");
  useService(folder);
  start();
  for (int attempt = 0; attempt < 3; ++attempt) {
    PasswordDialog* dialog = nextDialog();
    ASSERT_NE(dialog, nullptr) << attempt;
    // The note about a failed attempt is hidden on attempt 0 and shown on attempts 1 and 2.
    EXPECT_EQ(dialog->failureNote().isVisibleTo(dialog), attempt > 0);
    type(*dialog, "wrong");
    dialog->okButton().click();
  }
  EXPECT_EQ(answer(), Result(std::unexpected(AuthenticationFailure::generic("Authentication failed"))));
  // The two earlier refusals stay inside the dialog loop; the caller hears only the final one.
  EXPECT_EQ(answers_, 1);
}

TEST_F(LivePasswordDialog, CancelEscapeAndClosingAreCanceled) {
  // This stack accepts any password, so a failure in this test can come only from the cancelling.
  ServiceFolder folder("auth required pam_permit.so\naccount required pam_permit.so\n");
  useService(folder);
  const std::vector<std::function<void(PasswordDialog&)>> ways = {
      [](PasswordDialog& d) { d.cancelButton().click(); },
      [](PasswordDialog& d) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&d, &escape);
      },
      [](PasswordDialog& d) { d.close(); },
  };
  for (size_t i = 0; i < ways.size(); ++i) {
    // Without this reset, answer() would return at once with the result of the round before. No
    // request is open at this point, so no lock is needed.
    answers_ = 0;
    result_.reset();
    start();
    PasswordDialog* dialog = nextDialog();
    ASSERT_NE(dialog, nullptr) << i;
    type(*dialog, "typed");
    ways[i](*dialog);
    EXPECT_EQ(answer(), Result(std::unexpected(AuthenticationFailure::canceled()))) << i;
    // The dialog must be gone from view before the next round, or nextDialog() could pick it up
    // again.
    EXPECT_TRUE(spinUntil([dialog] { return !dialog->isVisible(); }));
  }
}

TEST_F(LivePasswordDialog, WithoutTheServiceFileItIsNotAvailableAndShowsNothing) {
  ServiceFolder folder("");
  // The constructor always writes the service file, so it is taken away again here.
  fs::remove(folder.path() / "corvane");
  // "other" is PAM's fallback service. With a stack that permits everything, falling back to it
  // would succeed, which this test rules out.
  std::ofstream(folder.path() / "other") << "auth required pam_permit.so\naccount required pam_permit.so\n";
  useService(folder);
  start();
  // The reason names the service file and how it comes.
  const auto answered = answer();
  ASSERT_TRUE(answered.has_value());
  const Result& result = *answered;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthenticationFailure::Case::notAvailable);
  EXPECT_NE(result.error().error.find((folder.path() / "corvane").string()), std::string::npos) << result.error().error;
}

// Builds the dialog directly, without the fixture, PAM or a worker, and saves four pictures, for
// example password-dialog-dark-retry.png for the dark palette with the failure note.
TEST(PasswordDialogPictures, LightAndDark) {
  qtTestApp();
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const bool retry : {false, true}) {
      // The retry flag picks the reason text as well, so the retry pictures show the export reason
      // and the others the generic one.
      PasswordDialog dialog(biometricPromptReason(retry), retry);
      dialog.field().setText("secret");
      dialog.adjustSize();
      const QString name = QStringLiteral("password-dialog-%1%2.png")
                               .arg(dark ? "dark" : "light", retry ? "-retry" : "");
      EXPECT_TRUE(dialog.grab().save(QDir(kitScreenshotDir()).filePath(name)));
    }
  }
  // Puts the light palette back for whatever runs after this in the same process.
  setDarkPalette(false);
}

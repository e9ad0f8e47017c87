// Test hooks, compiled into the Corvane program only in a CORVANE_TEST_HOOKS build. When the
// environment variable CORVANE_TEST_SCRIPT is set, they stand in for the person at the device:
//
//   CORVANE_TEST_SCRIPT="prompt=allow,pam=accept"
//
//   prompt=allow|deny|denyfirst|hold
//                            the consent prompt, once shown, is answered as a click on Agree
//                            (allow) or Decline (deny) would answer it; denyfirst declines the
//                            first prompt and agrees to every later one; hold leaves it up until
//                            the control file answers it (or the app closes it)
//   pam=accept|reject|unavailable|hold
//                            local authentication runs the PAM context with a scripted password
//                            and a scripted PAM: every password accepted, every one refused, or
//                            no service file (the context cannot evaluate); hold keeps each
//                            check waiting until the control file answers it
//   control=<file>           the test's answers to what is held, one line each, appended as the
//                            test goes: "prompt allow" or "prompt deny" answers the held
//                            prompt, "pam accept" or "pam reject" the held check, each the first
//                            such line written since it began to wait; a line written while
//                            nothing waits (a person answering a prompt that has closed) answers
//                            nothing; read every 50 ms
//   events=<file>            what is held adds a line to the file: "prompt shown" as the
//                            prompt's window shows, "prompt closed" once it can no longer be
//                            answered (its window hides, or the app withdrew it while it was the
//                            active window, where it stays on screen inert), "pam waiting" when a
//                            check starts to wait and "pam answered" when it is answered
//   toasts=<file>            every toast that comes on screen adds a line to the file: where it
//                            shows ("window", the main window's toast, or "status item") and its
//                            text, separated by a tab
//   card=export              the first credential card that comes on screen gets a click on its
//                            set-up-other-devices button, which starts the profile's export
//   focus=<file>             each move of the keyboard's focus inside the app adds a line to the
//                            file: the widget's class, its text (a button's title, else its
//                            accessible name, else the labels inside a button) and its place on the screen as x,y,width,height,
//                            separated by tabs; "none" when no widget of the app has the focus
//   codes=<file>             each rendezvous code that an export screen shows adds a line to the
//                            file, grouped as the screen shows it
//   images=<file>            each remote image (a profile's logo) that a view paints in place of
//                            its placeholder adds a line to the file, once per address and size:
//                            the address and the image's size in pixels, separated by a tab
//   quit=<ms>                the main window's first show posts a quit, as the Quit menu item
//                            does, <ms> milliseconds later (0: at once)
//
// Unknown words fail the start, so a mistyped script cannot pass for a real person. Without the
// variable the program runs unchanged.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <security/_pam_types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/credentials/prompt/AuthenticationPromptView.h"
#include "app/credentials/url/LocalAuthentication.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/ExportInfoView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/shell/Application.h"
#include "app/shell/WindowController.h"
#include "app/ui/Buttons.h"
#include "app/ui/ExternalToast.h"
#include "app/ui/Toast.h"
#include "platform/localauth/LocalAuth.h"
#include "shared/ui/Images.h"

namespace {

struct Script {
  std::optional<std::string> prompt;
  std::optional<std::string> pam;
  std::optional<std::string> control;
  std::optional<std::string> events;
  std::optional<std::string> toasts;
  std::optional<std::string> images;
  std::optional<std::string> codes;
  std::optional<std::string> focus;
  bool exportFromCard = false;
  std::optional<int> quitAfterShow;
};

std::optional<Script> readScript(const char* text) {
  Script script;
  std::stringstream words(text);
  std::string word;
  while (std::getline(words, word, ',')) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
    if (name == "prompt" && (value == "allow" || value == "deny" || value == "denyfirst" || value == "hold")) {
      script.prompt = value;
    } else if (name == "pam" && (value == "accept" || value == "reject" || value == "unavailable" || value == "hold")) {
      script.pam = value;
    } else if (name == "control" && !value.empty()) {
      script.control = value;
    } else if (name == "events" && !value.empty()) {
      script.events = value;
    } else if (name == "toasts" && !value.empty()) {
      script.toasts = value;
    } else if (name == "images" && !value.empty()) {
      script.images = value;
    } else if (name == "codes" && !value.empty()) {
      script.codes = value;
    } else if (name == "focus" && !value.empty()) {
      script.focus = value;
    } else if (name == "card" && value == "export") {
      script.exportFromCard = true;
    } else if (name == "quit" && !value.empty() && value.size() <= 6 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      script.quitAfterShow = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  // What is held waits for answers that only the control file gives.
  if ((script.prompt == "hold" || script.pam == "hold") && !script.control) return std::nullopt;
  return script;
}

// Adds one line to a file the test reads.
void appendLine(const std::string& path, const QString& line) {
  if (std::FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.toUtf8().constData());
    std::fclose(file);
  }
}

// How many answers of a kind ("prompt" or "pam") the control file holds.
int controlAnswers(const std::string& file, const std::string& kind) {
  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) count += line.starts_with(kind + " ") ? 1 : 0;
  return count;
}

// The n-th answer of a kind in the control file ("prompt" or "pam"), counting from 0: the word
// after the kind, once the test has written that many.
std::optional<std::string> controlAnswer(const std::string& file, const std::string& kind, int n) {
  std::ifstream in(file);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with(kind + " ")) continue;
    if (seen++ == n) return line.substr(kind.size() + 1);
  }
  return std::nullopt;
}

// Answers the consent prompt once its window shows, as the button would; a held prompt waits for
// its answer in the control file.
class PromptAnswerer : public QObject {
 public:
  PromptAnswerer(std::string mode, std::optional<std::string> control, std::optional<std::string> events,
                 QObject* parent)
      : QObject(parent), mode_(std::move(mode)), control_(std::move(control)), events_(std::move(events)) {
    if (mode_ == "hold") {
      auto* timer = new QTimer(this);
      connect(timer, &QTimer::timeout, this, [this] { answerHeld(); });
      timer->start(50);
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType() || !static_cast<QWidget*>(watched)->isWindow()) return false;
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Hide && window == shownWindow_) {
      shownWindow_ = nullptr;
      if (events_) appendLine(*events_, QStringLiteral("prompt closed"));
    }
    if (event->type() == QEvent::Show) {
      QTimer::singleShot(0, this, [this, window] {
        auto& view = app::credentials::prompt::AuthenticationPromptView::shared();
        if (!view.isShown() || &view.window() != window || !view.modal().hasReply()) return;
        if (shownWindow_ != window) {
          // Answers written before this prompt showed were meant for earlier ones.
          if (control_) answered_ = std::max(answered_, controlAnswers(*control_, "prompt"));
          if (events_) appendLine(*events_, QStringLiteral("prompt shown"));
        }
        shownWindow_ = window;
        if (mode_ == "hold") return;
        const bool allows = mode_ == "allow" || (mode_ == "denyfirst" && answered_ > 0);
        ++answered_;
        view.modal().finish(allows);
      });
    }
    return false;
  }

 private:
  // The held prompt takes the next answer of the control file once the test has written it.
  void answerHeld() {
    auto& view = app::credentials::prompt::AuthenticationPromptView::shared();
    if (shownWindow_ != nullptr && view.isInert()) {
      // Withdrawn by the app: answered, and nothing on it answers any more. Its window hides later.
      shownWindow_ = nullptr;
      if (events_) appendLine(*events_, QStringLiteral("prompt closed"));
      return;
    }
    if (shownWindow_ == nullptr || !view.isShown() || !view.modal().hasReply()) return;
    const auto answer = controlAnswer(*control_, "prompt", answered_);
    if (!answer) return;
    ++answered_;
    view.modal().finish(*answer == "allow");
  }

  std::string mode_;
  std::optional<std::string> control_;
  std::optional<std::string> events_;
  QWidget* shownWindow_ = nullptr;
  int answered_ = 0;
};

// Writes down each toast that comes on screen, with its notice. The main window's toast gets its
// notice just after it is shown.
class ToastRecorder : public QObject {
 public:
  ToastRecorder(std::string file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (auto* toast = dynamic_cast<app::ui::ToastView*>(watched)) {
      QTimer::singleShot(0, this, [this, view = QPointer<QWidget>(toast), label = &toast->label()] {
        if (view && view->isVisible()) record("window", label->text());
      });
    } else if (auto* toast = dynamic_cast<app::ui::ExternalToastView*>(watched)) {
      // Its notice is in it before its window shows.
      record("status item", toast->textView().text());
    }
    return false;
  }

 private:
  void record(const char* where, const QString& text) {
    appendLine(file_, QLatin1String(where) + QLatin1Char('\t') + text);
  }

  std::string file_;
};

// Writes down each remote image that a view paints, once its paint is over.
class ImageRecorder : public QObject {
 public:
  ImageRecorder(std::string file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    const auto* view = dynamic_cast<const shared::ui::ImageView*>(watched);
    if (view == nullptr || view->pendingUrl.isEmpty() || view->image().isNull() ||
        view->image().cacheKey() == shared::ui::fallbackProfileIcon().cacheKey()) {
      return false;
    }
    const QString line = view->pendingUrl.toString() + QLatin1Char('\t') + QString::number(view->image().width()) +
                         QLatin1Char('x') + QString::number(view->image().height());
    if (recorded_.contains(line)) return false;
    recorded_.insert(line);
    QTimer::singleShot(0, this, [this, line] { appendLine(file_, line); });
    return false;
  }

 private:
  std::string file_;
  QSet<QString> recorded_;
};

// Writes down each rendezvous code an export screen paints, once per code: the grouped code in the
// text under the QR code.
class CodeRecorder : public QObject {
 public:
  CodeRecorder(std::string file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    const auto* label = dynamic_cast<const QLabel*>(watched);
    if (label == nullptr) return false;
    bool onExportScreen = false;
    for (const QWidget* view = label->parentWidget(); view != nullptr && !onExportScreen; view = view->parentWidget()) {
      onExportScreen = dynamic_cast<const app::profiles::card::ExportInfoView*>(view) != nullptr;
    }
    if (!onExportScreen) return false;
    static const QRegularExpression grouped(QStringLiteral("[A-Z0-9]{3}(-[A-Z0-9]{3})+"));
    const QString code = grouped.match(label->text()).captured();
    if (code.isEmpty() || recorded_.contains(code)) return false;
    recorded_.insert(code);
    QTimer::singleShot(0, this, [this, code] { appendLine(file_, code); });
    return false;
  }

 private:
  std::string file_;
  QSet<QString> recorded_;
};

// Writes down each widget of the app that takes the keyboard's focus, as it takes it.
class FocusRecorder : public QObject {
 public:
  FocusRecorder(std::string file, QApplication* application) : QObject(application), file_(std::move(file)) {
    connect(application, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { record(now); });
  }

 private:
  void record(const QWidget* now) {
    if (now == nullptr) {
      appendLine(file_, QStringLiteral("none"));
      return;
    }
    // Most of the app's buttons draw their title with a label inside them.
    const auto* button = qobject_cast<const QAbstractButton*>(now);
    QString text = button != nullptr ? button->text() : QString();
    if (text.isEmpty()) text = now->accessibleName();
    if (text.isEmpty() && button != nullptr) {
      QStringList labels;
      for (const QLabel* label : now->findChildren<const QLabel*>()) {
        if (!label->text().isEmpty()) labels << label->text();
      }
      text = labels.join(QLatin1Char(' '));
    }
    const QPoint at = now->mapToGlobal(QPoint(0, 0));
    appendLine(file_, QLatin1String(now->metaObject()->className()) + QLatin1Char('\t') + text +
                          QStringLiteral("\t%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(now->width()).arg(now->height()));
  }

  std::string file_;
};

// Clicks the set-up-other-devices button of the first card that comes on screen, as the person
// would.
class CardExporter : public QObject {
 public:
  explicit CardExporter(QObject* parent) : QObject(parent) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (done_ || event->type() != QEvent::Show) return false;
    if (auto* card = dynamic_cast<app::profiles::card::CardView*>(watched)) {
      done_ = true;
      QTimer::singleShot(0, this, [view = QPointer<app::profiles::card::CardView>(card)] {
        if (view) view->profileInfoView().setUpOtherDevicesButton().click();
      });
    }
    return false;
  }

 private:
  bool done_ = false;
};

// Quits the app a moment after its main window first shows, as a person who quits at once would.
class QuitAfterShow : public QObject {
 public:
  QuitAfterShow(int milliseconds, QObject* parent) : QObject(parent), milliseconds_(milliseconds) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (done_ || event->type() != QEvent::Show) return false;
    const auto* controller = app::shell::mainWindowController();
    if (controller == nullptr || watched != controller->window()) return false;
    done_ = true;
    QTimer::singleShot(milliseconds_, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    return false;
  }

 private:
  int milliseconds_;
  bool done_ = false;
};

void installTestHooks() {
  const char* text = std::getenv("CORVANE_TEST_SCRIPT");
  if (text == nullptr) return;
  const auto script = readScript(text);
  if (!script) {
    std::fprintf(stderr, "Corvane: CORVANE_TEST_SCRIPT is not a script: %s\n", text);
    std::exit(2);
  }
  auto* application = QCoreApplication::instance();
  if (script->prompt) {
    application->installEventFilter(new PromptAnswerer(*script->prompt, script->control, script->events, application));
  }
  if (script->toasts) application->installEventFilter(new ToastRecorder(*script->toasts, application));
  if (script->images) application->installEventFilter(new ImageRecorder(*script->images, application));
  if (script->codes) application->installEventFilter(new CodeRecorder(*script->codes, application));
  if (script->exportFromCard) application->installEventFilter(new CardExporter(application));
  if (script->quitAfterShow) application->installEventFilter(new QuitAfterShow(*script->quitAfterShow, application));
  if (auto* widgets = qobject_cast<QApplication*>(application); script->focus && widgets != nullptr) {
    new FocusRecorder(*script->focus, widgets);
  }
  if (script->pam) {
    const std::string pam = *script->pam;
    app::credentials::url::setLocalAuthenticationContextFactory([pam, control = script->control, events = script->events] {
      namespace localauth = platform::localauth;
      localauth::PamSeams seams = localauth::livePamSeams();
      seams.guiPresent = [] { return true; };
      seams.serviceFileExists = [pam](const std::filesystem::path&) { return pam != "unavailable"; };
      seams.userHasPassword = [] { return true; };
      seams.confdir = [] { return localauth::ConfdirSetting{}; };
      seams.authenticate = [pam, control, events](
                               const std::optional<std::filesystem::path>&, const std::string&, const std::string&) {
        std::string outcome = pam;
        if (pam == "hold") {
          // The check runs on a worker thread of its own: it waits there, as a slow PAM module
          // would, until the test answers it (or for ten minutes, then refuses).
          // Answers written before it began to wait were meant for earlier checks.
          static std::mutex heldMutex;
          static int held = 0;
          int n = 0;
          {
            const std::lock_guard lock(heldMutex);
            held = std::max(held, controlAnswers(*control, "pam"));
            n = held++;
          }
          if (events) appendLine(*events, QStringLiteral("pam waiting"));
          outcome = "reject";
          for (int tick = 0; tick < 12000; ++tick) {
            if (auto answer = controlAnswer(*control, "pam", n)) {
              outcome = *answer;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          if (events) appendLine(*events, QStringLiteral("pam answered"));
        }
        return outcome == "accept" ? localauth::PamOutcome{PAM_SUCCESS, "Success"}
                                   : localauth::PamOutcome{PAM_AUTH_ERR, "Authentication failure"};
      };
      auto password = [](const std::string&, bool, std::function<void(std::optional<localauth::Password>)> answer) {
        answer(localauth::Password(std::string("scripted")));
      };
      return localauth::makePamContext(std::move(seams), std::move(password));
    });
  }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installTestHooks)

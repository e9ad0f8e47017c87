// Test hooks, compiled into the Corvane program only in a CORVANE_TEST_HOOKS build. When the
// environment variable CORVANE_TEST_SCRIPT is set, they stand in for the person at the device:
//
//   CORVANE_TEST_SCRIPT="prompt=allow,pam=accept"
//
//   prompt=allow|deny|denyfirst
//                            the consent prompt, once shown, is answered as a click on Agree
//                            (allow) or Decline (deny) would answer it; denyfirst declines the
//                            first prompt and agrees to every later one
//   pam=accept|reject|unavailable
//                            local authentication runs the PAM context with a scripted password
//                            and a scripted PAM: every password accepted, every one refused, or
//                            no service file (the context cannot evaluate)
//
// Unknown words fail the start, so a mistyped script cannot pass for a real person. Without the
// variable the program runs unchanged.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <security/_pam_types.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/credentials/prompt/AuthenticationPromptView.h"
#include "app/credentials/url/LocalAuthentication.h"
#include "platform/localauth/LocalAuth.h"

namespace {

struct Script {
  std::optional<std::string> prompt;
  std::optional<std::string> pam;
};

std::optional<Script> readScript(const char* text) {
  Script script;
  std::stringstream words(text);
  std::string word;
  while (std::getline(words, word, ',')) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
    if (name == "prompt" && (value == "allow" || value == "deny" || value == "denyfirst")) {
      script.prompt = value;
    } else if (name == "pam" && (value == "accept" || value == "reject" || value == "unavailable")) {
      script.pam = value;
    } else {
      return std::nullopt;
    }
  }
  return script;
}

// Answers the consent prompt once its window shows, as the button would.
class PromptAnswerer : public QObject {
 public:
  PromptAnswerer(std::string mode, QObject* parent) : QObject(parent), mode_(std::move(mode)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
      QTimer::singleShot(0, this, [this, window = static_cast<QWidget*>(watched)] {
        auto& view = app::credentials::prompt::AuthenticationPromptView::shared();
        if (!view.isShown() || &view.window() != window || !view.modal().hasReply()) return;
        const bool allows = mode_ == "allow" || (mode_ == "denyfirst" && answered_ > 0);
        ++answered_;
        view.modal().finish(allows);
      });
    }
    return false;
  }

 private:
  std::string mode_;
  int answered_ = 0;
};

void installTestHooks() {
  const char* text = std::getenv("CORVANE_TEST_SCRIPT");
  if (text == nullptr) return;
  const auto script = readScript(text);
  if (!script) {
    std::fprintf(stderr, "Corvane: CORVANE_TEST_SCRIPT is not a script: %s\n", text);
    std::exit(2);
  }
  if (script->prompt) {
    auto* application = QCoreApplication::instance();
    application->installEventFilter(new PromptAnswerer(*script->prompt, application));
  }
  if (script->pam) {
    const std::string pam = *script->pam;
    app::credentials::url::setLocalAuthenticationContextFactory([pam] {
      namespace localauth = platform::localauth;
      localauth::PamSeams seams = localauth::livePamSeams();
      seams.guiPresent = [] { return true; };
      seams.serviceFileExists = [pam](const std::filesystem::path&) { return pam != "unavailable"; };
      seams.userHasPassword = [] { return true; };
      seams.confdir = [] { return localauth::ConfdirSetting{}; };
      seams.authenticate = [pam](const std::optional<std::filesystem::path>&, const std::string&, const std::string&) {
        return pam == "accept" ? localauth::PamOutcome{PAM_SUCCESS, "Success"}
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

#pragma once

// The consent prompt the core asks for during a sign-in or registration: a sentence naming the
// asking application (its name in bold), a framed list of the core's details, and Agree and
// Decline. It is a frameless, always-on-top window below the status item, or at the top right of
// the screen when the status item's place is unknown. Clicks elsewhere never close it, except for
// a prompt the app withdrew while the person was at it (see `withdraw`).

#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "platform/nexal/Nexal.h"
#include "shared/ui/Button.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::credentials::prompt {

// What the content tells its holder: close the prompt.
class PopoverContentDelegate {
 public:
  virtual ~PopoverContentDelegate() = default;
  virtual void close() = 0;
};

// One row of the details: the label in bold above the detail text.
class PromptDetailView : public QWidget {
 public:
  PromptDetailView(const platform::nexal::PromptDetail& detail, bool dark, QWidget* parent = nullptr);
  shared::ui::Label& detailLabel() { return *detailLabel_; }
  shared::ui::Label& detailsLabel() { return *detailsLabel_; }

 private:
  shared::ui::Label* detailLabel_;
  shared::ui::Label* detailsLabel_;
};

// The prompt's content, 300 wide: the message, the framed rows and the bar with the buttons.
// Colours are chosen once, for the appearance it is made in.
class AuthenticationPromptModal : public QWidget {
 public:
  explicit AuthenticationPromptModal(QWidget* parent = nullptr);

  // Fills the message and the rows and stores the reply, replacing the previous one.
  void configure(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick);
  // Answers the stored reply once (a second click answers nothing), then asks the delegate to
  // close.
  void finish(bool allowed);
  // Takes the stored reply out, unanswered.
  std::function<void(bool)> takeReply();
  bool hasReply() const { return static_cast<bool>(onClick_); }
  // The content of a prompt whose page stopped waiting: the message says so, the buttons take
  // nothing and a click anywhere on it reaches the window behind. `configure` makes it a live
  // prompt again.
  void showStoppedWaiting();

  void setDelegate(PopoverContentDelegate* delegate) { delegate_ = delegate; }
  PopoverContentDelegate* delegate() const { return delegate_; }

  shared::ui::StackView& stackView() { return *stackView_; }
  shared::ui::Label& appUsageLabel() { return *appUsageLabel_; }
  shared::ui::StackView& detailStackView() { return *detailStackView_; }
  QWidget& buttonView() { return *buttonView_; }
  shared::ui::TextButton& allowButton() { return *allowButton_; }
  shared::ui::TextButton& denyButton() { return *denyButton_; }

 private:
  void setUpViews();

  bool dark_ = false;
  shared::ui::StackView* stackView_;
  shared::ui::Label* appUsageLabel_;
  shared::ui::StackView* detailStackView_;
  QWidget* buttonView_;
  shared::ui::TextButton* denyButton_;
  shared::ui::TextButton* allowButton_;
  std::function<void(bool)> onClick_;
  PopoverContentDelegate* delegate_ = nullptr;
};

// The one prompt of the app. Its operations run on the GUI thread; called from another thread,
// they move there first.
class AuthenticationPromptView final : public PopoverContentDelegate {
 public:
  // The shared view, made on first use and kept for the life of the program.
  static AuthenticationPromptView& shared();

  // A view of its own (tests, pictures); the program uses `shared()`.
  AuthenticationPromptView();
  ~AuthenticationPromptView() override;
  AuthenticationPromptView(const AuthenticationPromptView&) = delete;
  AuthenticationPromptView& operator=(const AuthenticationPromptView&) = delete;

  // Fills the prompt and shows it through the main queue. A prompt already shown takes the new
  // content in place; the reply it was showing for is answered false, so no caller waits forever.
  void show(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick);
  // Closes the shown prompt through the main queue; a reply not yet given is answered false.
  // Nothing happens when it is not shown, or when a newer prompt has been filled in meanwhile.
  void close() override;
  // The app closes the prompt because nobody waits for its answer any more (the page stopped
  // waiting), through the main queue and under the same conditions as `close`. A reply not yet
  // given is answered false at once. A prompt that is not the active window hides. One that is,
  // where the person may be in the middle of typing into it, stays on screen inert: it says that
  // the page stopped waiting, its buttons take nothing, and the keys meant for it go nowhere else.
  // It goes on Escape, on a click on it, when another window becomes the active one, or when the
  // next prompt comes (which then opens as a new prompt does, without taking the keys).
  void withdraw();

  // Where the status item is on screen (global coordinates), when the shell knows it.
  using AnchorProvider = std::function<std::optional<QRect>()>;
  void setAnchorProvider(AnchorProvider provider);

  bool isShown() const { return shown_; }
  bool isInert() const { return inert_; }
  QWidget& window();
  AuthenticationPromptModal& modal();

 private:
  class Window;
  void showOnMain(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick);
  void place();
  void closedByWindow();
  // Asks the main queue to close the shown prompt (`close`, or `withdraw` with `keepIfActive`).
  void postClose(bool keepIfActive);
  // Closes the prompt (asked by `close` or `withdraw`) unless a newer prompt was filled in since.
  void closeOnMain(std::uint64_t generation, bool keepIfActive);
  void hideNow();
  void escape();

  std::unique_ptr<Window> window_;
  AuthenticationPromptModal* modal_;
  AnchorProvider anchor_;
  bool shown_ = false;
  bool inert_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace app::credentials::prompt

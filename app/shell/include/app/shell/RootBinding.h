#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/shell/ViewController.h"
#include "app/ui/AppMenu.h"
#include "architecture/Cancellable.h"
#include "architecture/Enum.h"
#include "architecture/Store.h"

namespace app::shell {

// The root actions the application delegate sends, one per application event.
struct DelegateAction
    : std::variant<architecture::Case<"initialize">,
                   architecture::Case<"handleURLFromCommandLineArguments", std::vector<std::string>>,
                   architecture::Case<"handleURLFromDistributedNotification", credentials::url::HandleURLRequestNotification>,
                   architecture::Case<"openApp">, architecture::Case<"appShown">, architecture::Case<"appHidden">,
                   architecture::Case<"appTerminated">, architecture::Case<"urlRequestEnded", std::string>> {
  using variant::variant;
  using Initialize = architecture::Case<"initialize">;
  using HandleURLFromCommandLineArguments = architecture::Case<"handleURLFromCommandLineArguments", std::vector<std::string>>;
  using HandleURLFromDistributedNotification =
      architecture::Case<"handleURLFromDistributedNotification", credentials::url::HandleURLRequestNotification>;
  using OpenApp = architecture::Case<"openApp">;
  using AppShown = architecture::Case<"appShown">;
  using AppHidden = architecture::Case<"appHidden">;
  using AppTerminated = architecture::Case<"appTerminated">;
  using URLRequestEnded = architecture::Case<"urlRequestEnded", std::string>;
};

// How the application delegate is tied to the root store without knowing its state and action
// types: the root actions it sends, the five values it watches, and the screens it shows, each
// made with a store scoped from the root store. The root feature makes the app's binding;
// `watch` below gives each watch its mechanics.
struct RootBinding {
  template <class Value>
  using Watch = std::function<std::shared_ptr<architecture::Cancellable>(std::function<void(const Value&)>)>;
  using MakeController = std::function<std::shared_ptr<ViewController>()>;

  // Sends the root action of an application event, synchronously.
  std::function<void(const DelegateAction&)> send;

  // The watched values: each delivers its first value at once, when the watch is made, and then
  // only values that differ from the last one delivered. Absent while the root state initializes.
  Watch<bool> shouldOpenApp;                        // 1: the running state's flag; false when absent
  Watch<bool> errorReport;                          // 2: an error report's mode (present or not) changed
  Watch<bool> versionRetirement;                    // 3: the retirement notice (present or not) changed
  Watch<std::optional<std::string>> registration;   // 4: the URL of the registration in progress
  Watch<bool> autoUpdater;                          // 5: whether there is an updater object

  // The screens, each on its scoped store.
  MakeController homeViewController;
  MakeController errorReportViewController;
  MakeController versionRetirementViewController;
  MakeController registerProfileViewController;
  // Builds the main menu on its scoped store; the delegate keeps it, and the main window shows its
  // menu bar.
  std::function<std::unique_ptr<ui::AppMenu>()> mainMenu;
};

// A watch over `store`: `derive` reads the watched value from each state. The store's
// observation delivers the first value at once and then only values that differ from the last.
template <class State, class Action, class Derive>
auto watch(architecture::Store<State, Action> store, Derive derive) {
  using Value = std::remove_cvref_t<std::invoke_result_t<const Derive&, const State&>>;
  return RootBinding::Watch<Value>([store, derive](std::function<void(const Value&)> perform) {
    return store.observe(derive, [perform](const Value& value) { perform(value); });
  });
}

// A watch of an optional value that tells the delegate only whether it is present, once for each
// new value: a change inside a present value (a new error-report mode) is delivered again.
template <class State, class Action, class Derive>
RootBinding::Watch<bool> watchPresence(architecture::Store<State, Action> store, Derive derive) {
  return [store, derive](std::function<void(const bool&)> perform) {
    return store.observe(derive, [perform](const auto& value) { perform(value.has_value()); });
  };
}

// The binding of a root that stays in its initializing form: every watch delivers its absent
// value once, actions change nothing, and the main window shows an empty screen of the main
// window's size. `sent` (when given) records every action.
RootBinding initializingRootBinding(std::function<void(const DelegateAction&)> sent = {});

// The main window's content size.
inline constexpr int mainContentWidth = 900;
inline constexpr int mainContentHeight = 550;

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("DelegateAction", app::shell::DelegateAction);

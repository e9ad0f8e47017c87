/*
 * Gives a test a dependency record that keeps a trace of its runs and answers from fields the test
 * can set. Constructing RootFakes builds the record over the shell's own fakes and installs it;
 * from then on its lambdas read and write the fixture through `this`. Text is noted when an effect
 * runs, not when it is built, so an effect that is returned but not started leaves no trace. A
 * test sets the script fields or swaps operations through environment(), sends its actions, then
 * compares the recorded text.
 */
#pragma once

// A recording dependency record for the root's tests, installed as Current() on a virtual-time
// main queue: every operation the root runs is noted in `calls` (in run order), log lines in
// `logs` ("level category: text"), and the credential core answers from a script.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../shell/tests/FakeRecord.h"
#include "app/root/AppState.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Effect.h"
#include "architecture/Store.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "shared/RuntimeError.h"

namespace app::root::testing {

using architecture::Effect;
using architecture::Never;
using shared::RuntimeError;

struct Answer {
  std::string url;
  std::string text;  // the redirect, or the error text
  bool redirect = false;
};

// The record's lambdas hold `this`, so the object has to stay at one address and outlive every
// effect that can still run.
class RootFakes {
 public:
  RootFakes() : current_(record()) {}

  // Declared before mainQueue, whose initializer takes it. Work put on the main queue waits here
  // until the test runs the loop.
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainQueue{loop};

  // Log lines land here too, with "log " in front, so a test can check their place among the other
  // operations.
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  // Backs getString and setString below, so a value the root writes is the one it later reads; a
  // test can also seed it.
  std::map<std::string, std::string> defaults;
  std::optional<std::string> pasteboard;
  int uuids = 0;

  // The core's script.
  std::function<std::expected<bool, RuntimeError>(const std::string&)> isValid =
      [](const std::string&) -> std::expected<bool, RuntimeError> { return true; };
  // Read when checkRetirement runs, so a test may change it after construction. An empty optional
  // is passed on as it is.
  std::optional<platform::nexal::CheckRetireResponse> retirement =
      platform::nexal::CheckRetireResponse{0, false, "", ""};
  // Holds success by default; assign a std::unexpected to make initializeCore answer with a
  // failure.
  std::expected<void, RuntimeError> coreStart;

  // Not owned, and null until the test assigns it; the appDelegate effect hands on whatever it
  // holds at that moment.
  shell::AppDelegate* delegate = nullptr;

  // Only the calls whose text starts with `prefix`.
  std::vector<std::string> callsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // Searching backwards from position 0 can only match at the start, so "log " finds "log Info
      // ..." but not a toast that mentions a log.
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  // The installed record itself, by reference: a test replaces an operation by assigning to its
  // field.
  shell::LegacyEnvironment& environment() { return current_.record(); }

 private:
  // For operations without an answer: the effect adds its text to `calls` and sends nothing back.
  Effect<Never> note(const std::string& text) {
    return Effect<Never>::named({text}, "note(_:run:)", [this, text](const auto&) { calls.push_back(text); });
  }

  // Builds the operation for one level. With the name "Info" and the message "ready", `logs` gets
  // "Info <category>: ready" and `calls` gets the same line after "log ".
  shell::LoggingEnvironment::LevelOperation level(const std::string& name) {
    return [this, name](shell::LogCategory category, const std::string& message) {
      return Effect<Never>::named({category, message}, "log" + name + "(_:_:)",
                                  [this, name, category, message](const auto&) {
                                    const std::string line =
                                        name + " " + std::string(shell::rawValue(category)) + ": " + message;
                                    logs.push_back(line);
                                    calls.push_back("log " + line);
                                  });
    };
  }

  shell::LegacyEnvironment record() {
    // Start from the shell's fakes; an operation not replaced below keeps their behaviour.
    shell::LegacyEnvironment e = shell::testing::fakeRecord(shellFakes_);
    e.logging.logDefault = level("Default");
    e.logging.logInfo = level("Info");
    e.logging.logDebug = level("Debug");
    e.logging.logError = level("Error");
    e.logging.logFault = level("Fault");
    e.pastedValue = Effect<std::optional<std::string>>::named({}, "pastedValue(_:)", [this](const auto& callback) {
      calls.push_back("pastedValue");
      callback(pasteboard);
    });
    // Only noted: `pasteboard` keeps its text, so a later pastedValue still answers with it.
    e.clearClipboard = note("clearClipboard");
    // The counter goes up before use, so the first identifier is "UUID-1" and a test can predict
    // each one.
    e.generateUUID = Effect<std::string>::named({}, "generateUUID(_:)", [this](const auto& callback) {
      calls.push_back("generateUUID");
      callback("UUID-" + std::to_string(++uuids));
    });
    // Noted in place of quitting, so the test process goes on.
    e.exit = note("exit");
    e.appDelegate = Effect<shell::AppDelegate*>::named({}, "appDelegate(_:)", [this](const auto& callback) {
      calls.push_back("appDelegate");
      callback(delegate);
    });
    e.analyticsTrack = [this](const services::Analytics::Event& event) { return note("track " + std::string(event.name())); };
    e.showErrorToast = [this](const std::string& message, shell::StartingPosition position,
                              const std::optional<RuntimeError>& error, bool explicitCopy) {
      // The position is missing from the effect's label values but present in the recorded text. A
      // toast "Failed" from the bottom, with an error described as "timeout" and an explicit copy,
      // is noted as "toast Failed bottom [timeout] explicit". No ToastEvent is sent back.
      return Effect<shell::ToastEvent>::named(
          {message, error, explicitCopy}, "showErrorToast(_:_:_:_:)",
          [this, message, position, error, explicitCopy](const auto&) {
            calls.push_back("toast " + message + (position == shell::StartingPosition::fromBottom ? " bottom" : " top") +
                            (error ? " [" + error->localizedDescription() + "]" : "") +
                            (explicitCopy ? " explicit" : ""));
          });
    };
    e.errorReport.submitAutoReport = [this](const RuntimeError& error, const std::map<std::string, std::string>& extra) {
      std::string pairs;
      // std::map iterates in key order, so the text doesn't depend on insertion order: b=2 and a=1
      // give " a=1 b=2".
      for (const auto& [k, v] : extra) pairs += " " + k + "=" + v;
      return note("autoReport " + error.localizedDescription() + pairs);
    };
    e.setup.initializeAnalytics = note("initializeAnalytics");
    e.setup.initializeSentry = [this](const shell::Properties&) { return note("initializeSentry"); };
    e.app.addAgentToLoginItems = [this](const std::optional<shared::CommandLineArgument>& argument) {
      return note("addAgentToLoginItems " + (argument ? architecture::describe(*argument) : std::string("nil")));
    };
    // The observer is ignored and nothing is registered; a test delivers a notification by calling
    // the delegate itself.
    e.app.observeDistributedNotification = [this](std::weak_ptr<shell::URLRequestObserver>, shell::Selector selector) {
      return note("observeDistributedNotification " + selector.name);
    };
    e.halvex.startNetworkTypeUpdates = note("startNetworkTypeUpdates");
    // Reads leave no entry in `calls`, unlike writes. A missing key answers nullopt, which differs
    // from a stored empty string.
    e.defaults.getString = [this](shell::DefaultsKey key) {
      return Effect<std::optional<std::string>>::named({key}, "getString(_:)", [this, key](const auto& callback) {
        const auto found = defaults.find(std::string(shell::rawValue(key)));
        callback(found == defaults.end() ? std::nullopt : std::optional<std::string>(found->second));
      });
    };
    e.defaults.setString = [this](shell::DefaultsKey key, const std::string& value) {
      return Effect<Never>::named({key, value}, "setString(_:_:)", [this, key, value](const auto&) {
        calls.push_back("setString " + std::string(shell::rawValue(key)) + " " + value);
        defaults[std::string(shell::rawValue(key))] = value;
      });
    };
    using Core = credentials::core::CoreEnvironment;
    e.core.isValidURL = [this](const std::string& url) {
      return Core::Effect<Core::Result<bool>>::named({url}, "isValidURL(_:)", [this, url](const auto& callback) {
        calls.push_back("isValidURL");
        // The script is asked when the effect runs and answers in place, before the effect's run
        // returns. The entry in `calls` leaves out the URL.
        callback(isValid(url));
      });
    };
    e.core.checkRetirement = Core::Effect<std::optional<platform::nexal::CheckRetireResponse>>::named(
        {}, "checkRetirement(_:)", [this](const auto& callback) {
          calls.push_back("checkRetirement");
          callback(retirement);
        });
    e.core.initializeCore = Core::Effect<Core::Result<void>>::named({}, "initializeCore(_:)", [this](const auto& callback) {
      calls.push_back("initializeCore");
      callback(coreStart);
    });
    e.core.getHalvexAsDictionary =
        Core::Effect<std::expected<nlohmann::json, halvex::HalvexError>>::named(
            {}, "getHalvexAsDictionary(_:)", [this](const auto& callback) {
              calls.push_back("getHalvexAsDictionary");
              callback(nlohmann::json::object());
            });
    return e;
  }

  // Has to stand before current_: the constructor calls record(), which uses these fakes, to
  // initialize current_. Being last, current_ is also destroyed first, while the fields its
  // lambdas point to still exist.
  shell::testing::Fakes shellFakes_;
  shell::ScopedCurrent current_;
};

}  // namespace app::root::testing

#pragma once

// A small root for the application delegate's tests: a real store whose state holds the five
// watched values and whose reducer answers openApp the way the app's root does (set the flag,
// then clear it at once). Every action the delegate sends is written to a trace.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>

#include "app/shell/RootBinding.h"
#include "architecture/Reducer.h"
#include "architecture/Store.h"

namespace app::shell::testing {

struct TestState {
  bool running = false;
  bool shouldOpenApp = false;
  // The error report: its mode, and another field the watch must not look at.
  std::optional<int> errorMode;
  std::string errorName;
  std::optional<std::string> retirement;
  std::optional<std::string> registration;

  friend bool operator==(const TestState&, const TestState&) = default;
};

struct TestAction {
  std::optional<DelegateAction> delegate;
  std::function<void(TestState&)> change;
};

struct TestEnvironment {};

}  // namespace app::shell::testing

ARCHITECTURE_DISPLAY_NAME("TestAction", app::shell::testing::TestAction);

namespace app::shell::testing {

// A screen that names itself, the size of the main window's content.
class NamedViewController final : public ViewController {
 public:
  explicit NamedViewController(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 protected:
  QWidget* loadView() override {
    auto* view = new QLabel(QString::fromStdString(name_));
    view->setObjectName(QString::fromStdString(name_));
    view->setAlignment(Qt::AlignCenter);
    view->setFixedSize(mainContentWidth, mainContentHeight);
    return view;
  }

 private:
  std::string name_;
};

struct TestRoot {
  using Store = architecture::Store<TestState, TestAction>;

  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  Store store{TestState{},
              architecture::Reducer<TestState, TestAction, TestEnvironment>(
                  [trace = trace](TestState& state, const TestAction& action,
                                  const TestEnvironment&) -> architecture::Effect<TestAction> {
                    if (action.change) {
                      action.change(state);
                      return architecture::Effect<TestAction>::none();
                    }
                    const DelegateAction& sent = *action.delegate;
                    trace->push_back(architecture::describe(sent));
                    if (std::holds_alternative<DelegateAction::Initialize>(sent)) state.running = true;
                    if (std::holds_alternative<DelegateAction::OpenApp>(sent)) {
                      state.shouldOpenApp = true;
                      return architecture::Effect<TestAction>([](const auto& callback) {
                        callback(TestAction{std::nullopt, [](TestState& s) { s.shouldOpenApp = false; }});
                      });
                    }
                    return architecture::Effect<TestAction>::none();
                  }),
              TestEnvironment{}};

  void change(std::function<void(TestState&)> f) const { store.send(TestAction{std::nullopt, std::move(f)}); }

  RootBinding binding() const {
    RootBinding b;
    b.send = [store = store](const DelegateAction& action) { store.send(TestAction{action, {}}); };
    b.shouldOpenApp = watch(store, [](const TestState& s) { return s.running && s.shouldOpenApp; });
    b.errorReport = watchPresence(store, [](const TestState& s) { return s.errorMode; });
    b.versionRetirement = watchPresence(store, [](const TestState& s) { return s.retirement; });
    b.registration = watch(store, [](const TestState& s) { return s.registration; });
    b.autoUpdater = watch(store, [](const TestState&) { return false; });
    b.homeViewController = [] { return std::make_shared<NamedViewController>("home"); };
    b.errorReportViewController = [] { return std::make_shared<NamedViewController>("errorReport"); };
    b.versionRetirementViewController = [] { return std::make_shared<NamedViewController>("versionRetirement"); };
    b.registerProfileViewController = [] { return std::make_shared<NamedViewController>("registerProfile"); };
    return b;
  }
};

}  // namespace app::shell::testing

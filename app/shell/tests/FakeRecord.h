/*
 * Builds a LegacyEnvironment whose services write into one Fakes object that the test owns and
 * reads afterwards. fakeRecord assembles it from fakeServices and fakeSetup, whose closures hold
 * that object by reference, so it must outlive the record and every effect made from it. Effects
 * do their work when run, which collect does for a test that wants the values.
 */
#pragma once

// A dependency record for tests: the app's own operations over recorded services, a set-up
// writer that records its lines and tracked events, login items that record their calls, and
// the live user-interface environment (it acts on the test's own offscreen widgets).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Recording.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/LoginItems.h"

namespace app::shell::testing {

struct Fakes {
  std::shared_ptr<RecordedLines> lines = std::make_shared<RecordedLines>();
  std::vector<std::string> tracked;
  std::optional<std::string> pasteboard;
  int cleared = 0;
  std::vector<QUrl> opened;
  int terminated = 0;
  int crashes = 0;
  int uuids = 0;
  std::optional<std::filesystem::path> caches;
  AppDelegate* delegate = nullptr;
  std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
  URLRequestCenter center;
};

inline OwnOperationServices fakeServices(Fakes& fakes) {
  OwnOperationServices services;
  // Read at call time: a test may change the pasteboard, the caches folder or the delegate after
  // the record is built.
  services.pasteboardText = [&fakes] { return fakes.pasteboard; };
  services.clearPasteboard = [&fakes] { ++fakes.cleared; };
  services.openURL = [&fakes](const QUrl& url) {
    fakes.opened.push_back(url);
    // Reports success every time, so callers never take their failure path here.
    return true;
  };
  services.terminate = [&fakes] { ++fakes.terminated; };
  services.testCrash = [&fakes] { ++fakes.crashes; };
  services.newUUID = [&fakes] {
    ++fakes.uuids;
    // The value is a real UUID, so a test can count the requests but not predict the result.
    return OwnOperationServices::live().newUUID();
  };
  services.cachesDirectory = [&fakes] { return fakes.caches; };
  services.appDelegate = [&fakes] { return fakes.delegate; };
  return services;
}

inline SetupEnvironment fakeSetup(Fakes& fakes) {
  SetupEnvironment setup = recordingSetup(fakes.lines)();
  setup.trackAnalytics = [&fakes](const services::Analytics::Event& event, const std::optional<Properties>& properties) {
    return architecture::Effect<architecture::Never>::named(
        {event, properties}, "trackAnalytics(_:run:)", [&fakes, event, properties](const auto&) {
          // The line is added when the effect runs, not when it is made. An event named "open"
          // without properties gives "open nil".
          fakes.tracked.push_back(std::string(event.name()) + " " + (properties ? jsonText(*properties) : "nil"));
        });
  };
  return setup;
}

inline LegacyEnvironment fakeRecord(Fakes& fakes) {
  // The record and its logging closure each get a copy of this one, so replacing a member of the
  // record's setup later leaves logging unchanged.
  const auto setup = fakeSetup(fakes);
  return LegacyEnvironment{
      ownOperations(fakeServices(fakes)),
      UIEnvironment::live(),
      AppEnvironment::live(fakes.loginItems, fakes.center),
      setup,
      profiles::camera::CameraEnvironment::fake(),
      DefaultsEnvironment{
          [](DefaultsKey, const std::string&) { return architecture::Effect<architecture::Never>::none(); },
          [](DefaultsKey) { return architecture::Effect<std::optional<std::string>>::none(); }},
      services::ErrorReportEnvironment::fake(),
      services::RemoteConfigEnvironment::fake(),
      posture::HalvexEnvironment::fake(),
      credentials::core::CoreEnvironment::fake(),
      architecture::ServerEnvironment{},
      LoggingEnvironment::live([setup] { return setup; }),
  };
}

// The outputs of one run, collected.
template <class T>
std::vector<T> collect(const architecture::Effect<T>& effect) {
  std::vector<T> out;
  // Fits effects that send all their values before run returns: a later one would reach a vector
  // that is gone.
  effect.run([&out](T value) { out.push_back(std::move(value)); });
  return out;
}

inline std::string label(const auto& effect) { return effect.tree().value; }

}  // namespace app::shell::testing

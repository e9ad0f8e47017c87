/*
 * Assembles the dependency record for one test object and hands it to a ScopedCurrent member
 * during construction. The record's closures point back into the fixture: default reads come from
 * a map, default writes update it, and writes, toasts and reports each leave a line in a vector
 * for the test to check. The closures return effects, so the recording happens when an effect
 * runs, not when it is made.
 */
#pragma once

// A dependency record for the profile-list tests: the shell's recording record, the live core
// binding over a scripted FakeNexal (answers come back on a virtual-time main queue), user
// defaults in a map, and recorded toasts and automatic reports.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../shell/tests/FakeRecord.h"
#include "app/credentials/core/LiveCore.h"
#include "app/shell/LegacyEnvironment.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/nexal/FakeNexal.h"

namespace app::profiles::testing {

using platform::nexal::Profile;

// Handle first, name second: both are strings, so swapped arguments would still compile.
inline Profile makeProfile(std::string handle, std::string name) { return Profile(std::move(handle), std::move(name)); }

class ProfileFixture : public ::testing::Test {
 protected:
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainQueue{loop};
  shell::testing::Fakes fakes;
  std::shared_ptr<platform::nexal::FakeNexal> nexal = std::make_shared<platform::nexal::FakeNexal>();
  std::map<shell::DefaultsKey, std::string> stored;
  std::vector<std::string> defaultsWrites;          // "key=value"
  std::vector<std::string> toasts;                  // the toast texts shown, in order
  std::vector<std::string> reports;                 // the errors reported automatically
  // Must stay the last data member: record() reads fakes while this initializer runs, and its
  // closures use nexal, stored and the vectors. Destruction runs in reverse order, so this member
  // also goes before anything the closures point to.
  shell::ScopedCurrent current{record()};

  shell::LegacyEnvironment record() {
    shell::LegacyEnvironment r = shell::testing::fakeRecord(fakes);
    credentials::core::CoreServices services = credentials::core::CoreServices::live();
    // Each call answers with the fixture's own fake, so what a test scripts on nexal is what the
    // core gets.
    services.makeNexal = [this] { return std::static_pointer_cast<platform::nexal::Nexal>(nexal); };
    services.configValue = [](shared::ConfigKey) { return std::string("test"); };
    services.appInstanceId = [] { return std::string("instance"); };
    services.log = [](platform::log::LogType, const std::string&) {};
    // The services are moved away here, so their overrides have to be set above this line.
    r.core = credentials::core::liveCore(std::move(services));
    r.defaults.getString = [this](shell::DefaultsKey key) {
      return architecture::Effect<std::optional<std::string>>::named(
          {key}, "getString(_:run:)", [this, key](const auto& callback) {
            // Looked up when the effect runs, so a write made after its creation is seen. A
            // missing key answers nullopt, a stored empty string an engaged value.
            const auto found = stored.find(key);
            callback(found == stored.end() ? std::nullopt : std::optional<std::string>(found->second));
          });
    };
    r.defaults.setString = [this](shell::DefaultsKey key, const std::string& value) {
      return architecture::Effect<architecture::Never>::named({key, value}, "setString(_:_:run:)",
                                                                [this, key, value](const auto&) {
                                                                  stored[key] = value;
                                                                  // Writing "a" and then "b" under one key leaves "b"
                                                                  // in stored but two lines here.
                                                                  defaultsWrites.push_back(std::string(shell::rawValue(key)) + "=" + value);
                                                                });
    };
    r.showErrorToast = [this](const std::string& message, shell::StartingPosition position,
                              const std::optional<shared::RuntimeError>& error, bool explicitText) {
      // The callback goes unused, so running this effect delivers no ToastEvent; only the message
      // is recorded.
      return architecture::Effect<shell::ToastEvent>::named(
          {message, position, error, explicitText}, "showErrorToast(_:run:)", [this, message](const auto&) {
            toasts.push_back(message);
          });
    };
    r.errorReport.submitAutoReport = [this](const shared::RuntimeError& error, const std::map<std::string, std::string>&) {
      return architecture::Effect<architecture::Never>::named({error.localizedDescription()}, "submitAutoReport(_:_:run:)",
                                                                [this, error](const auto&) {
                                                                  reports.push_back(error.localizedDescription());
                                                                });
    };
    return r;
  }

  // The lines written so far as "category: message".
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& line : fakes.lines->snapshot()) {
      out.push_back(std::string(shell::rawValue(line.category)) + ": " + line.message);
    }
    return out;
  }
};

}  // namespace app::profiles::testing

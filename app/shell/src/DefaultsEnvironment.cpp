#include "app/shell/DefaultsEnvironment.h"
#include "platform/foundation/UserDefaults.h"

namespace app::shell {

using architecture::Effect;
using architecture::Never;

DefaultsEnvironment DefaultsEnvironment::live() {
  // The standard store is made on first use, when an effect runs, never when the record is built.
  DefaultsEnvironment environment;
  environment.setString = [](DefaultsKey key, const std::string& value) {
    return Effect<Never>::named({key, value}, "setString(_:run:)", [key, value](const auto&) {
      // The outcome of a write is not examined: the value is kept for this run either way.
      (void)platform::foundation::UserDefaults::standard().set(rawValue(key), value);
    });
  };
  environment.getString = [](DefaultsKey key) {
    using Output = std::optional<std::string>;
    return Effect<Output>::named({key}, "getString(_:run:)", [key](const Effect<Output>::Callback& callback) {
      callback(platform::foundation::UserDefaults::standard().string(rawValue(key)));
    });
  };
  return environment;
}

DefaultsEnvironment DefaultsEnvironment::live(platform::foundation::UserDefaults& store) {
  DefaultsEnvironment environment;
  environment.setString = [&store](DefaultsKey key, const std::string& value) {
    return Effect<Never>::named({key, value}, "setString(_:run:)",
                                [&store, key, value](const auto&) { (void)store.set(rawValue(key), value); });
  };
  environment.getString = [&store](DefaultsKey key) {
    using Output = std::optional<std::string>;
    return Effect<Output>::named({key}, "getString(_:run:)", [&store, key](const Effect<Output>::Callback& callback) {
      callback(store.string(rawValue(key)));
    });
  };
  return environment;
}

Qv_StringMaybe appInstanceIdAnswer(const platform::foundation::UserDefaults& defaults) {
  Qv_StringMaybe answer;
  if (auto stored = defaults.string(rawValue(DefaultsKey::appInstanceId))) {
    answer.mutable_answer()->set_type(device::VALUE);
    answer.set_value(*stored);
  } else {
    answer.mutable_answer()->set_type(device::ERROR);
  }
  return answer;
}

}  // namespace app::shell

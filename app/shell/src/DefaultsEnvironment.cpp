#include "app/shell/DefaultsEnvironment.h"
#include "platform/foundation/UserDefaults.h"

namespace app::shell {

using architecture::Effect;
using architecture::Never;

namespace {

// The record over a store found when an effect runs.
template <class Store>
DefaultsEnvironment over(Store store) {
  return DefaultsEnvironment{
      [store](DefaultsKey key, const std::string& value) {
        return Effect<Never>::named({key, value}, "setString(_:run:)", [store, key, value](const auto&) {
          // The outcome of a write is not examined: the value is kept for this run either way.
          (void)store().set(rawValue(key), value);
        });
      },
      [store](DefaultsKey key) {
        using Output = std::optional<std::string>;
        return Effect<Output>::named({key}, "getString(_:run:)", [store, key](const Effect<Output>::Callback& callback) {
          callback(store().string(rawValue(key)));
        });
      },
  };
}

}  // namespace

DefaultsEnvironment DefaultsEnvironment::live() {
  // The standard store is made on first use, when an effect runs, never when the record is built.
  return over([]() -> platform::foundation::UserDefaults& { return platform::foundation::UserDefaults::standard(); });
}

DefaultsEnvironment DefaultsEnvironment::live(platform::foundation::UserDefaults& store) {
  return over([&store]() -> platform::foundation::UserDefaults& { return store; });
}

Qv_StringMaybe appInstanceIdAnswer(const platform::foundation::UserDefaults& defaults) {
  Qv_StringMaybe answer;
  if (auto stored = defaults.string(rawValue(DefaultsKey::appInstanceId))) {
    // The type first, then the value.
    answer.mutable_answer()->set_type(device::VALUE);
    answer.set_value(*stored);
  } else {
    answer.mutable_answer()->set_type(device::ERROR);
  }
  return answer;
}

}  // namespace app::shell

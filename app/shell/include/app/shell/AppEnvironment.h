#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/shell/LoginItems.h"
#include "app/shell/URLRequestCenter.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "shared/CommandLine.h"

namespace app::shell {

// What ties the app to its agent at launch: the agent as a login item, and the observation of the
// agent's URL requests.
struct AppEnvironment {
  // With no argument (the user started the app) the login item is disabled and then enabled,
  // which restarts the agent; with any argument it is only enabled.
  std::function<architecture::Effect<architecture::Never>(const std::optional<shared::CommandLineArgument>& argument)>
      addAgentToLoginItems;
  // Registers the observer's selector for the "handleURLRequest" requests addressed to the app's
  // bundle identifier. Each run adds one more registration.
  std::function<architecture::Effect<architecture::Never>(std::weak_ptr<URLRequestObserver> observer, Selector selector)>
      observeDistributedNotification;

  // Over the session's login items and the app's request center, with the identifiers from the
  // build configuration.
  static const AppEnvironment& live();
  // Over the given login items and center.
  static AppEnvironment live(std::shared_ptr<LoginItems> loginItems, URLRequestCenter& center);
};

// Where the agent's program is installed beside the app's: Contents/LoginItems/CorvaneAgent/
// corvane-agent in the folder of the app's program.
std::filesystem::path installedAgentExecutable(const std::filesystem::path& appExecutable);

}  // namespace app::shell

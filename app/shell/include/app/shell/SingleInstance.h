#pragma once

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/RootBinding.h"
#include "shared/CommandLine.h"
#include "shared/dbus/BusService.h"

namespace app::shell {

// One app per session. The first start owns the app's bundle identifier as its bus name and
// serves the object "/": `reopen()` at once, `handleURLRequest(a{sv})` once the delegate observes
// requests (before that the caller gets an error reply, which it logs). Only the installed agent
// and this program may call. A later start finds the name taken, checks that its owner is this
// program, hands over what it was started for and leaves.
class SingleInstance {
 public:
  struct Options {
    QDBusConnection bus;
    std::string bundleIdentifier;
    // The programs allowed to call: the installed agent and this program.
    shared::dbus::Peer callers;
    // The programs a running instance may be: this program.
    shared::dbus::Peer instances;
    std::function<void()> reopen;
    std::function<void(const std::string& line)> logError;
    // The only program whose URL requests keep the flow type `localhost`: the installed agent.
    // A request of that type from any other caller arrives as `unknown`.
    shared::dbus::Peer agent;
  };

  enum class Outcome {
    first,      // this process owns the name and serves the object
    forwarded,  // another instance runs and has been told; leave with 0
    refused,    // the name's owner is not this program: nothing was sent; leave with 1
    alone,      // no session bus: run without the bus surface
  };

  // Claims the name, or forwards to its owner: nothing for `hidden`, `url` as handleURLRequest
  // (a `localhost` request as `unknown`: only the agent speaks for the local web server),
  // `reopen` for a start without argument.
  static std::pair<Outcome, std::unique_ptr<SingleInstance>> start(Options options,
                                                                  const std::optional<shared::CommandLineArgument>& argument);

 private:
  explicit SingleInstance(std::unique_ptr<shared::dbus::BusService> service) : service_(std::move(service)) {}
  std::unique_ptr<shared::dbus::BusService> service_;
};

// The whole program: the QApplication, the main queue on the GUI thread, one instance, the
// delegate over the binding `makeBinding` gives, the launch callbacks and the event loop.
// Returns the process's exit code.
int runApplication(int argc, char** argv, std::function<RootBinding()> makeBinding);

}  // namespace app::shell

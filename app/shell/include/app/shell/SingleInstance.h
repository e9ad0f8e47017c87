#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>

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
// requests (before that the caller gets an error reply, which it logs), `urlRequestEnded(a{sv})`
// from the agent. It watches the agent's bus name: the agent's requests from its local web server
// that the app has not answered end when their connection leaves the name. Only the installed agent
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
    // The agent's bus name. Its owner's `localhost` requests that the app has not answered end
    // when that owner leaves the name (none watched when empty).
    std::string agentName;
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
  SingleInstance(std::unique_ptr<shared::dbus::BusService> service, std::unique_ptr<QDBusServiceWatcher> agentWatcher)
      : service_(std::move(service)), agentWatcher_(std::move(agentWatcher)) {}
  std::unique_ptr<shared::dbus::BusService> service_;
  std::unique_ptr<QDBusServiceWatcher> agentWatcher_;
};

// The whole program: the QApplication, the main queue on the GUI thread, one instance, the
// delegate over the binding `makeBinding` gives, the launch callbacks and the event loop.
// Returns the process's exit code.
int runApplication(int argc, char** argv, std::function<RootBinding()> makeBinding);

}  // namespace app::shell

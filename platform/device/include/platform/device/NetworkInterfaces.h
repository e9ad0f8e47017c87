#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/Files.h"

namespace platform::device {

// The kinds of interface a network path can use.
enum class InterfaceKind { wifi, cellular, ethernet, loopback, other };

// The interfaces that can reach the outside now: those that are up and carry a default route.
// The path is satisfied when there is at least one.
struct NetworkPath {
  std::vector<InterfaceKind> kinds;  // one per interface, in name order
  bool satisfied() const noexcept { return !kinds.empty(); }
  bool uses(InterfaceKind kind) const noexcept;
};

// The interfaces with a default route in the IPv4 routing table (/proc/net/route: destination
// 00000000). Lines that are too short or malformed are skipped.
std::set<std::string> defaultRouteInterfacesV4(std::string_view table);

// The interfaces with a default route in the IPv6 routing table (/proc/net/ipv6_route: ::/0).
std::set<std::string> defaultRouteInterfacesV6(std::string_view table);

// The kind of one interface from its sysfs folder: a `wireless` entry or a `phy80211` link is
// Wi-Fi, uevent DEVTYPE=wwan cellular, `type` 1 Ethernet, `type` 772 loopback.
InterfaceKind interfaceKind(const std::string& name, const FileReader& read, const DirectoryLister& list);

// The current path: the interfaces in /sys/class/net whose operstate is up (or unknown with the
// carrier on, as for loopback and tunnels) and that carry a default route.
NetworkPath readNetworkPath(const FileReader& read, const DirectoryLister& list);

}  // namespace platform::device

/*
 * Works out which network interfaces can currently reach the outside and of what kind they are.
 * readNetworkPath gathers the names that hold a default route in either routing table, keeps those
 * that sysfs lists as up, and has interfaceKind classify each one. Unreadable files do not raise
 * errors: they count as no route, not up or an unknown kind.
 */
#include "platform/device/NetworkInterfaces.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdint>

#include "TextFields.h"

namespace platform::device {
namespace {

constexpr std::uint32_t kRouteUp = 0x0001;
constexpr std::uint32_t kRouteReject = 0x0200;

std::optional<std::uint32_t> hex(std::string_view text) {
  std::uint32_t value = 0;
  // The whole text must be hexadecimal digits; empty text or a value beyond 32 bits gives nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool usableRoute(std::string_view flagsText) {
  const auto flags = hex(flagsText);
  // A reject route discards what it matches, so it offers no way out even when up. "0003" passes,
  // while "0201" has the reject bit set and fails.
  return flags && (*flags & kRouteUp) != 0 && (*flags & kRouteReject) == 0;
}

std::string trimmedFile(const FileReader& read, const std::string& path) {
  const auto contents = read(path);
  // An unreadable file looks like an empty one, which matches none of the values the callers
  // compare with.
  return contents ? std::string(detail::trim(*contents)) : std::string();
}

}  // namespace

bool NetworkPath::uses(InterfaceKind kind) const noexcept {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::set<std::string> defaultRouteInterfacesV4(std::string_view table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::set<std::string> names;
  for (const std::string_view line : detail::lines(table)) {
    const auto fields = detail::split(line, " \t\r");
    if (fields.size() < 8 || fields[0] == "Iface") continue;
    if (fields[1] == "00000000" && fields[7] == "00000000" && usableRoute(fields[3])) names.emplace(fields[0]);
  }
  return names;
}

std::set<std::string> defaultRouteInterfacesV6(std::string_view table) {
  // destination prefix source prefix next-hop metric refcnt use flags iface
  std::set<std::string> names;
  for (const std::string_view line : detail::lines(table)) {
    const auto fields = detail::split(line, " \t\r");
    // Fields up to index 9, the interface name, are read below.
    if (fields.size() < 10) continue;
    if (fields[0] == std::string_view("00000000000000000000000000000000") && fields[1] == "00" &&
        usableRoute(fields[8])) {
      names.emplace(fields[9]);
    }
  }
  return names;
}

InterfaceKind interfaceKind(const std::string& name, const FileReader& read, const DirectoryLister& list) {
  const std::string base = "/sys/class/net/" + name;
  if (const auto entries = list(base)) {
    // Wi-Fi has to be tested before the type file, since Wi-Fi interfaces commonly report type 1
    // too and would pass for Ethernet.
    if (std::find(entries->begin(), entries->end(), "wireless") != entries->end() ||
        std::find(entries->begin(), entries->end(), "phy80211") != entries->end()) {
      return InterfaceKind::wifi;
    }
  }
  if (const auto uevent = read(base + "/uevent")) {
    for (const std::string_view line : detail::lines(*uevent)) {
      if (detail::trim(line) == "DEVTYPE=wwan") return InterfaceKind::cellular;
    }
  }
  const std::string type = trimmedFile(read, base + "/type");
  if (type == "1") return InterfaceKind::ethernet;
  if (type == "772") return InterfaceKind::loopback;
  return InterfaceKind::other;
}

NetworkPath readNetworkPath(const FileReader& read, const DirectoryLister& list) {
  std::set<std::string> routed;
  if (const auto table = read("/proc/net/route")) routed = defaultRouteInterfacesV4(*table);
  // merge adds only names not yet present, so an interface with both an IPv4 and an IPv6 default
  // route is counted once.
  if (const auto table = read("/proc/net/ipv6_route")) routed.merge(defaultRouteInterfacesV6(*table));

  NetworkPath path;
  const auto names = list("/sys/class/net");
  // Without the interface list the path stays empty and therefore unsatisfied, even if routes were
  // found.
  if (!names) return path;
  for (const std::string& name : *names) {
    if (!routed.contains(name)) continue;
    const std::string base = "/sys/class/net/" + name;
    const std::string state = trimmedFile(read, base + "/operstate");
    // The carrier file is read only when the state is "unknown"; other states, such as "down" or
    // "dormant", rule the interface out.
    const bool up = state == "up" || (state == "unknown" && trimmedFile(read, base + "/carrier") == "1");
    if (up) path.kinds.push_back(interfaceKind(name, read, list));
  }
  return path;
}

}  // namespace platform::device

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "halvex/probes/Host.h"

namespace halvex {

// A known management or security agent found on the machine.
struct DetectedApp {
  std::string name;
  std::string publisher;
  std::string installLocation;
  std::string identifier;

  DetectedApp(std::string name, std::string publisher, std::string installLocation, std::string identifier)
      : name(std::move(name)),
        publisher(std::move(publisher)),
        installLocation(std::move(installLocation)),
        identifier(std::move(identifier)) {}

  friend bool operator==(const DetectedApp&, const DetectedApp&) = default;

  // The agents' records.
  static DetectedApp crowdStrikeFalconSensor(std::string installLocation);
  static const DetectedApp TennableNessusAgent;
  static const DetectedApp JamfProDaemon;
  static const DetectedApp JamfProtectDaemon;
  static const DetectedApp McAfeeReporter;
};

// Answers whether something exists at an absolute path.
using PathExists = std::function<bool(const std::string& path)>;

// The known agents whose files are in place, in the order Falcon, Nessus, Jamf Pro, Jamf Protect,
// McAfee. Only asks whether paths exist, each rule stopping at the first answer that decides it.
std::vector<DetectedApp> detectApps(const PathExists& exists);
// The same, with the host's existence test (the live file system by default).
std::vector<DetectedApp> detectApps(const ProbeHost& host = liveHost());

// "DetectedApp(name: "…", publisher: "…", installLocation: "…", identifier: "…")".
std::string description(const DetectedApp& app);
// "[" the records' descriptions joined by ", " "]".
std::string description(const std::vector<DetectedApp>& apps);

}  // namespace halvex

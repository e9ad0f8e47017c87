/*
 * Finds known security and management agents by asking whether their files exist, and renders the
 * findings as text for a log line. Both detectApps overloads feed the same list of detectors; they
 * differ only in where the path question goes, to a given function or to the host. Each detector
 * gives one app or none, and no file is opened or run here.
 */
#include "halvex/probes/DetectedApps.h"

#include <initializer_list>
#include <optional>

namespace halvex {

// A function and not a constant, because this agent is found in one of two places and the location
// has to be filled in by the detector.
DetectedApp DetectedApp::crowdStrikeFalconSensor(std::string installLocation) {
  return DetectedApp("CrowdStrike Falcon Sensor", "CrowdStrike, Inc.", std::move(installLocation),
                     "com.crowdstrike.falcon.sensor");
}

// The four constants below have one fixed location each. Detectors return copies, so a caller may
// move from or change its result without touching them.
const DetectedApp DetectedApp::TennableNessusAgent("Nessus Agent", "Tenable, Inc.", "/Library/NessusAgent",
                                                   "com.tenablesecurity.nessusagent");
const DetectedApp DetectedApp::JamfProDaemon("Jamf Pro Daemon", "Jamf, Inc.", "/Library/Application Support/JAMF",
                                             "com.jamf.management.daemon");
const DetectedApp DetectedApp::JamfProtectDaemon("Jamf Protect Daemon", "Jamf, Inc.",
                                                 "/Library/Application Support/JamfProtect",
                                                 "com.jamf.protect.daemon");
const DetectedApp DetectedApp::McAfeeReporter("McAfee Reporter", "McAfee, Inc.", "/Library/Application Support/McAfee",
                                              "com.mcafee.reporter");

namespace {

std::optional<DetectedApp> detectCrowdStrikeFalconSensor(const PathExists& exists) {
  // The app bundle is asked for first and wins: if the bundle and the command-line tools both
  // exist, the reported location is the bundle.
  if (exists("/Applications/Falcon.app")) return DetectedApp::crowdStrikeFalconSensor("/Applications/Falcon.app");
  // Either tool is enough, unlike the other detectors, which need all of their paths.
  if (exists("/Library/CS/falconctl") || exists("/Library/CS/falcond")) {
    return DetectedApp::crowdStrikeFalconSensor("/Library/CS");
  }
  return std::nullopt;
}

// `app` when every one of `paths` exists; asks in order and stops at the first missing path.
std::optional<DetectedApp> whenAllExist(const PathExists& exists, std::initializer_list<const char*> paths,
                                        const DetectedApp& app) {
  // An empty list would pass the loop and report the app as found, so give at least one path.
  for (const char* path : paths) {
    if (!exists(path)) return std::nullopt;
  }
  return app;
}

std::optional<DetectedApp> detectTennableNessusAgent(const PathExists& exists) {
  // "run" and "Run" are spelled as the agent installs them; on a case-insensitive file system
  // both name the same folder.
  return whenAllExist(exists,
                      {"/Library/LaunchDaemons/com.tenablesecurity.nessusagent.plist",
                       "/Library/NessusAgent/run/sbin/nessus-service", "/Library/NessusAgent/Run/sbin/nessusd"},
                      DetectedApp::TennableNessusAgent);
}

// Needs both the launch daemon's property list and the app itself, so a leftover of only one of
// them is not reported.
std::optional<DetectedApp> detectJamfProDaemon(const PathExists& exists) {
  return whenAllExist(exists,
                      {"/Library/LaunchDaemons/com.jamf.management.daemon.plist",
                       "/Library/Application Support/JAMF/Jamf.app/Contents/MacOS/JamfDaemon.app"},
                      DetectedApp::JamfProDaemon);
}

std::optional<DetectedApp> detectJamfProtectDaemon(const PathExists& exists) {
  return whenAllExist(exists,
                      {"/Library/LaunchDaemons/com.jamf.protect.daemon.plist",
                       "/Library/Application Support/JamfProtect/JamfProtect.app"},
                      DetectedApp::JamfProtectDaemon);
}

std::optional<DetectedApp> detectMcAfeeReporter(const PathExists& exists) {
  // A launch agent, not a launch daemon.
  return whenAllExist(exists,
                      {"/Library/LaunchAgents/com.mcafee.reporter.plist",
                       "/Library/Application Support/McAfee/MSS/Applications/McAfee Reporter.app"},
                      DetectedApp::McAfeeReporter);
}

std::vector<DetectedApp> runRuleBasedDetections(const PathExists& exists) {
  std::vector<DetectedApp> found;
  // The order of this list is the order of the result. Every detector must have the same
  // signature, since the braces deduce a single function pointer type; a new detector takes effect
  // once it is added here.
  for (const auto detector : {detectCrowdStrikeFalconSensor, detectTennableNessusAgent, detectJamfProDaemon,
                              detectJamfProtectDaemon, detectMcAfeeReporter}) {
    if (auto app = detector(exists)) found.push_back(std::move(*app));
  }
  return found;
}

// A text in double quotes, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  // Only quotes and backslashes gain a backslash: the three characters a"b come out as "a\"b" with
  // the outer quotes. Line breaks and other control characters are copied as they are.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<DetectedApp> detectApps(const PathExists& exists) { return runRuleBasedDetections(exists); }

std::vector<DetectedApp> detectApps(const ProbeHost& host) {
  // The lambda holds the host by reference, which is sound because it is used only until this call
  // returns.
  return runRuleBasedDetections([&host](const std::string& path) { return host.fileExists(path); });
}

std::string description(const DetectedApp& app) {
  return "DetectedApp(name: " + quoted(app.name) + ", publisher: " + quoted(app.publisher) +
         ", installLocation: " + quoted(app.installLocation) + ", identifier: " + quoted(app.identifier) + ")";
}

std::string description(const std::vector<DetectedApp>& apps) {
  // No apps give "[]"; the separator is written before each entry but the first, so none trails.
  std::string out = "[";
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (i > 0) out += ", ";
    out += description(apps[i]);
  }
  return out + "]";
}

}  // namespace halvex

#pragma once

#include "app/posture/PostureValues.h"
#include "halvex/probes/Host.h"
#include "platform/device/Files.h"
#include "platform/device/NetworkInterfaces.h"

namespace app::posture {

// The host's file reads, in the form the device layer's readers take.
platform::device::FileReader fileReaderOf(const halvex::ProbeHost& host);
platform::device::DirectoryLister directoryListerOf(const halvex::ProbeHost& host);

// Physical memory and free memory of the host. When free memory cannot be read, the reader writes
// "Error: Failed to fetch vm statistics" to standard error and reports 0.
MemoryStats currentMemoryStats(const halvex::ProbeHost& host);

// The one network path monitor of the process. It is created on first use, thread-safely, and
// kept for the life of the process; its current path is read on demand.
class NetworkMonitor {
 public:
  static NetworkMonitor& shared();
  platform::device::NetworkPath currentPath(const halvex::ProbeHost& host) const;

 private:
  NetworkMonitor() = default;
};

// The status of a path: offline when it is not satisfied, else the first of Wi-Fi, cellular,
// Ethernet and loopback that it uses, else unknown.
NetworkType::Status networkStatus(const platform::device::NetworkPath& path);

// Which authentication methods the user has set up, from the host's policy checks.
bool isPasswordEnrolled(const halvex::ProbeHost& host);
bool isFaceIDEnrolled(const halvex::ProbeHost& host);
bool isTouchIDEnrolled(const halvex::ProbeHost& host);
bool isWatchEnrolled(const halvex::ProbeHost& host);

// Whether any of the groups in the output of "id -Gn" administers the machine.
bool listsAdministratorGroup(std::string_view idOutput);

// The top-level dictionary of the property list at `path`, read through the host; empty when the
// file is missing, does not parse, or its top level is not a dictionary.
halvex::LooseDictionary readPropertyList(const halvex::ProbeHost& host, const std::string& path);

// The first of the property lists at `paths` that exists, parsed as readPropertyList does.
halvex::LooseDictionary readFirstPropertyList(const halvex::ProbeHost& host, const std::vector<std::string>& paths);

}  // namespace app::posture

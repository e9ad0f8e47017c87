#pragma once

#include "halvex/probes/Host.h"
#include "halvex/schema/Posture.h"

namespace halvex::detail {

// The operating-system version section: VALUE for the section and each number, the build or
// the ERROR "Failed to parse build from operatingSystemVersionString".
Qv_Halvex::OSVersion osVersionSection(const ProbeHost& host);

// The device-type section: the model (or the ERROR "Failed to read hw.model") and the
// manufacturer "Apple".
Qv_Halvex::DeviceType deviceTypeSection(const ProbeHost& host);

}  // namespace halvex::detail

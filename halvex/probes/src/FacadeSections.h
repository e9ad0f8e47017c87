#pragma once

#include "halvex/Halvex.h"
#include "halvex/probes/Host.h"
#include "halvex/schema/Posture.h"

namespace halvex::detail {

// The authentication section: password, biometrics, watch and Secure Enclave; the password,
// biometrics and Secure Enclave failures also go to the log hook.
Qv_Halvex::Authentication authenticationSection(const ProbeHost& host, const LogHook& log);

// The security-software section: XProtect, MRT, Gatekeeper and Firewall, always in that order.
Qv_Halvex::SecuritySoftware securitySoftwareSection(const ProbeHost& host);

// The volumes section: the FileVault status and one entry per mounted volume.
Qv_Halvex::Volumes volumesSection(const ProbeHost& host);

// The applications section from the detected agents, logged as "detected apps: [...]".
Qv_Halvex::Applications applicationsSection(const ProbeHost& host, const LogHook& log);

}  // namespace halvex::detail

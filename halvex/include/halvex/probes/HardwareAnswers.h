#pragma once

#include "halvex/probes/Host.h"
#include "halvex/schema/Posture.h"

namespace halvex {

// The hardware UUID and serial number for the posture message: VALUE with the identifier, or
// ERROR with an empty error text when it cannot be read.
Qv_StringMaybe maybeFetchHardwareUUID(const ProbeHost& host = liveHost());
Qv_StringMaybe maybeFetchHardwareSerialNumber(const ProbeHost& host = liveHost());

}  // namespace halvex

#pragma once

// The probes read property lists through the platform layer's reader.
#include "platform/foundation/PropertyList.h"

namespace halvex::detail {

using platform::foundation::PlistNumber;
using platform::foundation::PlistOther;
using platform::foundation::PlistValue;
using platform::foundation::plistValue;

}  // namespace halvex::detail

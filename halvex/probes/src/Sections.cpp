/*
 * Fills the operating-system version and device-type sections from a probe host. Each section is
 * marked VALUE as a whole, while the build and the model carry their own VALUE or ERROR, so one
 * failed read does not hide the rest.
 */
#include "Sections.h"

#include <algorithm>
#include <limits>

#include "halvex/probes/OperatingSystem.h"

namespace halvex::detail {
namespace {

// Clamps to the nearest limit where a plain cast would not keep the value: 3000000000 becomes
// 2147483647.
std::int32_t toInt32(std::int64_t number) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(number, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

void setValue(Qv_Int32Maybe* maybe, std::int64_t number) {
  maybe->mutable_answer()->set_type(device::VALUE);
  maybe->set_value(toInt32(number));
}

}  // namespace

Qv_Halvex::OSVersion osVersionSection(const ProbeHost& host) {
  Qv_Halvex::OSVersion section;
  section.mutable_answer()->set_type(device::VALUE);

  const OperatingSystemVersion version = host.operatingSystemVersion();
  setValue(section.mutable_major(), version.majorVersion);
  setValue(section.mutable_minor(), version.minorVersion);
  setValue(section.mutable_patch(), version.patchVersion);

  // The build is parsed from the version text, not from the numbers above: "Version 14.5 (Build
  // 23F79)" matches "(Build 23F79)", loses its parentheses, and the second word, "23F79", is the
  // build.
  if (const auto build = ProcessInfo::build(host)) {
    section.mutable_build()->mutable_answer()->set_type(device::VALUE);
    section.mutable_build()->set_value(*build);
  } else {
    section.mutable_build()->mutable_answer()->set_type(device::ERROR);
    section.mutable_build()->mutable_answer()->set_error("Failed to parse build from operatingSystemVersionString");
  }
  return section;
}

Qv_Halvex::DeviceType deviceTypeSection(const ProbeHost& host) {
  Qv_Halvex::DeviceType section;
  section.mutable_answer()->set_type(device::VALUE);

  // A model that cannot be read is reported as such, not as an empty model.
  if (const auto hwModel = host.sysctlString(Sysctl::rawValue(Sysctl::hwModel))) {
    section.mutable_model()->mutable_answer()->set_type(device::VALUE);
    section.mutable_model()->set_value(*hwModel);
  } else {
    section.mutable_model()->mutable_answer()->set_type(device::ERROR);
    section.mutable_model()->mutable_answer()->set_error("Failed to read hw.model");
  }

  section.mutable_manufacturer()->mutable_answer()->set_type(device::VALUE);
  section.mutable_manufacturer()->set_value("Apple");
  return section;
}

}  // namespace halvex::detail

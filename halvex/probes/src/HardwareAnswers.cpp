#include "halvex/probes/HardwareAnswers.h"

#include "HardwareIdentifierValue.h"

namespace halvex {
namespace {

Qv_StringMaybe identifierAnswer(const ProbeHost& host, std::string_view key) {
  Qv_StringMaybe maybe;
  const auto value = detail::hardwareIdentifierValue(host, key);
  if (!value) {
    // The read failed; there is no reason to give, so the error text stays empty.
    maybe.mutable_answer()->set_type(device::ERROR);
  } else if (value->isValue()) {
    maybe.mutable_answer()->set_type(device::VALUE);
    maybe.set_value(value->fact());
  } else {
    maybe.mutable_answer()->set_type(device::UNSUPPORTED);
  }
  return maybe;
}

}  // namespace

Qv_StringMaybe maybeFetchHardwareUUID(const ProbeHost& host) {
  return identifierAnswer(host, detail::kPlatformUUIDKey);
}

Qv_StringMaybe maybeFetchHardwareSerialNumber(const ProbeHost& host) {
  return identifierAnswer(host, detail::kPlatformSerialNumberKey);
}

}  // namespace halvex

#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "halvex/HalvexError.h"
#include "halvex/probes/Host.h"
#include "halvex/schema/Posture.h"

namespace halvex {

// The kind of a line the library hands to its caller's log hook.
enum class LogType { error, info };

// The caller's log hook. The library writes no log of its own: every line goes through the hook,
// synchronously on the caller's thread, and without a hook (an empty function) nothing is logged.
using LogHook = std::function<void(LogType type, const std::string& message)>;

// The posture facade. Every call probes the device afresh, blocks until every probe (and every
// tool a probe runs) has finished, and builds a new message; nothing is kept between calls.
struct Halvex {
  // The assembled posture message. Never fails: each probe's failure is the answer of its field.
  static Qv_Halvex deserializedHalvex(const std::string& appInstanceId, const std::string& appVersion,
                                      const LogHook& log = {}, const ProbeHost& host = liveHost());

  // The message as compact proto3 JSON text (the runtime's default options).
  static std::expected<std::string, HalvexError> json(const std::string& appInstanceId, const std::string& appVersion,
                                                      const LogHook& log = {}, const ProbeHost& host = liveHost());

  // The message in the protobuf binary wire format.
  static std::expected<std::string, HalvexError> serialized(const std::string& appInstanceId,
                                                            const std::string& appVersion, const LogHook& log = {},
                                                            const ProbeHost& host = liveHost());

  // The JSON text parsed into a dictionary (a JSON object).
  static std::expected<nlohmann::json, HalvexError> halvexAsDictionary(const std::string& appInstanceId,
                                                                        const std::string& appVersion,
                                                                        const LogHook& log = {},
                                                                        const ProbeHost& host = liveHost());
};

}  // namespace halvex

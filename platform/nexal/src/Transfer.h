// What the two ways of a transfer share: the spool between two data folders of this machine
// (SpoolTransfer.cpp) and the broker between two computers (BrokerTransfer.cpp), both driven by
// exportWith and importWith (Transfer.cpp).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "Engine.h"
#include "Rendezvous.h"

namespace platform::nexal::detail {

constexpr std::string_view kExportAborted = "export aborted";
constexpr std::string_view kImportAborted = "import aborted";
// An export canceled once its endorsements went out: still the user's own cancel (the text holds
// "aborted"), though the other device may already hold the profiles.
constexpr std::string_view kExportAbortedAfterEndorsements = "export aborted after the endorsements went out";

BridgeError rendezvous(std::string_view name);
BridgeError waitFailure(const Config& config, Engine::Wait waited, std::string_view operation, std::string_view aborted);

// The exporter's side of a meeting, once its offer is out: the importer's key requests in, the
// endorsements out, the importer's acknowledgement in.
class ExportMeeting {
 public:
  // The code the importer types.
  virtual const std::string& code() const = 0;
  virtual ~ExportMeeting() = default;
  virtual std::expected<std::string, BridgeError> awaitRequest() = 0;
  virtual std::expected<void, BridgeError> sendEndorsements(const std::string& json) = 0;
  virtual std::expected<void, BridgeError> awaitAck() = 0;
};

// The importer's side, once it holds the offer.
class ImportMeeting {
 public:
  virtual ~ImportMeeting() = default;
  virtual const std::string& offer() const = 0;
  virtual std::expected<void, BridgeError> sendRequest(const std::string& json) = 0;
  virtual std::expected<std::string, BridgeError> awaitEndorsements() = 0;
  virtual void sendAck(const std::string& json) = 0;
};

// The spool (SpoolTransfer.cpp).
std::expected<detail::Spool, BridgeError> openSpool(const Config& config, std::string_view operation);
std::expected<std::unique_ptr<ExportMeeting>, BridgeError> offerThroughSpool(const Config& config, Engine& engine,
                                                                            const std::string& offerJson);
std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openSpoolOffer(const Config& config, Engine& engine,
                                                                         const std::string& code);

// The broker (BrokerTransfer.cpp).
std::expected<std::unique_ptr<ExportMeeting>, BridgeError> offerThroughBroker(const Config& config, Engine& engine,
                                                                             const std::string& offerJson);
std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openBrokerOffer(const Config& config, Engine& engine,
                                                                          const std::string& code);

}  // namespace platform::nexal::detail

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Broker.h"
#include "CrashPoint.h"
#include "Engine.h"
#include "Rendezvous.h"
#include "Spake2.h"
#include "Transfer.h"
#include "enclave/Enclave.h"

namespace platform::nexal::detail {

namespace {

constexpr std::string_view kTopicRoot = "corvane/rendezvous/v1";
constexpr std::size_t kMailboxLength = 3;
constexpr int kMaxAttempts = 3;
// How long one request to the broker (a publish, a subscription, the connection) may take.
constexpr std::chrono::milliseconds kBrokerStep{15000};
constexpr std::chrono::milliseconds kClearStep{2000};
constexpr std::string_view kExporterId = "corvane exporter";
constexpr std::string_view kImporterId = "corvane importer";
constexpr char kRefused = '\0';

BridgeError brokerFailure(const Config& config, const detail::BrokerFailure& failure, std::string_view operation) {
  log(config, LogType::error, std::string(operation) + ": " + failure.text);
  return rendezvous(failure.kind == detail::BrokerFailure::Case::timedOut ? "connectionTimeout" : "serviceUnavailable");
}

std::chrono::milliseconds brokerStep(const Config& config) { return std::min(config.transferTimeout, kBrokerStep); }

std::expected<std::unique_ptr<detail::BrokerLink>, BridgeError> openBroker(const Config& config, std::string_view operation,
                                                                           const std::string& clearOnLoss = {}) {
  auto address = detail::parseRendezvousUrl(config.rendezvousUrl);
  if (!address) {
    log(config, LogType::error, std::string(operation) + ": " + address.error());
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  detail::BrokerSettings settings;
  const auto file = config.brokerSettingsFile ? config.brokerSettingsFile : detail::brokerSettingsPath();
  if (file) {
    auto read = detail::readBrokerSettings(*file, *file == detail::systemBrokerSettingsPath());
    if (!read) {
      log(config, LogType::error, std::string(operation) + ": " + read.error());
      return std::unexpected(rendezvous("serviceUnavailable"));
    }
    settings = std::move(*read);
  }
  auto link = detail::BrokerLink::connect(*address, settings, brokerStep(config), clearOnLoss);
  if (!link) return std::unexpected(brokerFailure(config, link.error(), operation));
  return std::move(*link);
}

std::string hexToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  return enclave::toHex(raw);
}

// The password scalar of a code's last six characters, salted with the offer's mailbox and session.
detail::Bytes codeScalar(std::string_view secret, std::string_view mailbox, std::string_view session) {
  return detail::spakePasswordScalar(secret, fmt::format("corvane transfer\n{}\n{}", mailbox, session));
}

// Waits for the first message that `wanted` takes; the others are dropped after `wanted` saw them.
std::expected<detail::BrokerMessage, BridgeError> awaitMessage(const Config& config, Engine& engine,
                                                               detail::BrokerLink& link,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::string_view operation, std::string_view aborted,
                                                               const std::function<bool(const detail::BrokerMessage&)>& wanted) {
  std::optional<detail::BrokerMessage> got;
  bool down = false;
  const auto waited = engine.waitUntil(deadline, [&] {
    while (auto message = link.take()) {
      if (wanted(*message)) {
        got = std::move(*message);
        return true;
      }
    }
    down = !link.up();
    return down;
  });
  if (waited == Engine::Wait::ready && got) return std::move(*got);
  if (waited == Engine::Wait::ready) {
    log(config, LogType::error, std::string(operation) + ": the broker connection is gone");
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  return std::unexpected(waitFailure(config, waited, operation, aborted));
}

// The retained messages one side published, cleared when its transfer ends for any reason.
class Retained {
 public:
  explicit Retained(detail::BrokerLink& link) : link_(link) {}
  ~Retained() {
    for (const auto& topic : topics_) (void)link_.clear(topic, kClearStep);
  }
  Retained(const Retained&) = delete;
  Retained& operator=(const Retained&) = delete;
  std::expected<void, detail::BrokerFailure> publish(const std::string& topic, std::string_view payload,
                                                     const Config& config) {
    topics_.push_back(topic);
    return link_.publish(topic, payload, true, config.transferTimeout, brokerStep(config));
  }
  void clearNow(const std::string& topic) {
    topics_.erase(std::remove(topics_.begin(), topics_.end(), topic), topics_.end());
    (void)link_.clear(topic, kClearStep);
  }

 private:
  detail::BrokerLink& link_;
  std::vector<std::string> topics_;
};

std::string sealFor(const detail::Spake2Keys& keys, std::string_view role, std::string_view aad, std::string_view plain) {
  const auto key = detail::transferKey(keys.ke, role);
  return detail::sealWith(key, aad, plain);
}
std::expected<std::string, BridgeError> openFor(const Config& config, const detail::Spake2Keys& keys, std::string_view role,
                                                std::string_view aad, std::string_view sealed, std::string_view operation) {
  const auto key = detail::transferKey(keys.ke, role);
  auto plain = detail::unsealWith(key, aad, sealed);
  if (!plain) {
    log(config, LogType::error, std::string(operation) + ": a message does not open with the agreed key");
    return std::unexpected(rendezvous("invalidData"));
  }
  return std::move(*plain);
}

class BrokerExport final : public ExportMeeting {
 public:
  BrokerExport(const Config& config, Engine& engine, std::unique_ptr<detail::BrokerLink> link, std::string code,
               std::string session, detail::Spake2 spake, std::string offerJson)
      : config_(config),
        engine_(engine),
        link_(std::move(link)),
        retained_(*link_),
        code_(std::move(code)),
        base_(fmt::format("{}/{}/{}", kTopicRoot, code_.substr(0, kMailboxLength), session)),
        spake_(std::move(spake)),
        offerJson_(std::move(offerJson)) {}

  const std::string& code() const override { return code_; }

  std::expected<void, BridgeError> open() {
    if (auto subscribed = link_->subscribe(base_ + "/+/hello", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    const auto& share = spake_.share();
    if (auto published = retained_.publish(base_ + "/offer", {reinterpret_cast<const char*>(share.data()), share.size()}, config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "export"));
    return {};
  }

  std::expected<std::string, BridgeError> awaitRequest() override {
    const auto deadline = std::chrono::steady_clock::now() + config_.transferTimeout;
    int failures = 0;
    while (!keys_) {
      auto hello = awaitMessage(config_, engine_, *link_, deadline, "export", kExportAborted,
                                [&](const detail::BrokerMessage& message) { return attemptOf(message, "hello").has_value(); });
      if (!hello) return std::unexpected(hello.error());
      const std::string attempt = *attemptOf(*hello, "hello");
      const std::string_view payload = hello->payload;
      std::optional<detail::Spake2Keys> keys;
      if (payload.size() == 65 + 32) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
        auto finished = spake_.finish({bytes, 65});
        if (finished && detail::sameMac(finished->peerConfirmation, {bytes + 65, 32})) keys = std::move(*finished);
      }
      if (!keys) {
        ++failures;
        log(config_, LogType::info, fmt::format("export: a wrong code was tried ({} of {})", failures, kMaxAttempts));
        refuse(attempt);
        if (failures >= kMaxAttempts) {
          log(config_, LogType::error, "export: too many wrong codes; the offer is withdrawn");
          return std::unexpected(rendezvous("tooManyAttempts"));
        }
        continue;
      }
      // One importer per offer: the offer goes before anything is sent to it.
      keys_ = std::move(*keys);
      attempt_ = base_ + "/" + attempt;
      retained_.clearNow(base_ + "/offer");
      std::string reply(reinterpret_cast<const char*>(keys_->ownConfirmation.data()), keys_->ownConfirmation.size());
      reply += sealFor(*keys_, "offer", attempt_, offerJson_);
      if (auto published = retained_.publish(attempt_ + "/reply", reply, config_); !published)
        return std::unexpected(brokerFailure(config_, published.error(), "export"));
      if (auto subscribed = link_->subscribe(attempt_ + "/+", brokerStep(config_)); !subscribed)
        return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    }
    auto request = awaitOwn("request");
    if (!request) return std::unexpected(request.error());
    return openFor(config_, *keys_, "request", attempt_, request->payload, "export");
  }

  std::expected<void, BridgeError> sendEndorsements(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/endorsement", sealFor(*keys_, "endorsement", attempt_, json), config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "export"));
    return {};
  }

  std::expected<void, BridgeError> awaitAck() override {
    auto ack = awaitOwn("ack");
    if (!ack) return std::unexpected(ack.error());
    auto opened = openFor(config_, *keys_, "ack", attempt_, ack->payload, "export");
    if (!opened) return std::unexpected(opened.error());
    return {};
  }

 private:
  // The attempt id of a message <base>/<attempt>/<leaf>, when it is one.
  std::optional<std::string> attemptOf(const detail::BrokerMessage& message, std::string_view leaf) const {
    const std::string_view topic = message.topic;
    if (!topic.starts_with(base_ + "/") || !topic.ends_with("/" + std::string(leaf))) return std::nullopt;
    const std::string_view attempt = topic.substr(base_.size() + 1, topic.size() - base_.size() - 2 - leaf.size());
    if (attempt.empty() || attempt.size() > 64 || attempt.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(attempt);
  }
  void refuse(const std::string& attempt) {
    (void)link_->publish(base_ + "/" + attempt + "/reply", std::string_view(&kRefused, 1), false, config_.transferTimeout,
                         brokerStep(config_));
  }
  // The matched importer's message of `leaf`; other importers are refused meanwhile.
  std::expected<detail::BrokerMessage, BridgeError> awaitOwn(std::string_view leaf) {
    const std::string topic = attempt_ + "/" + std::string(leaf);
    return awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout, "export",
                        kExportAborted, [&](const detail::BrokerMessage& message) {
                          if (auto other = attemptOf(message, "hello"); other && base_ + "/" + *other != attempt_) {
                            refuse(*other);
                            return false;
                          }
                          return message.topic == topic;
                        });
  }

  const Config& config_;
  Engine& engine_;
  std::unique_ptr<detail::BrokerLink> link_;
  Retained retained_;
  std::string code_;
  std::string base_;
  detail::Spake2 spake_;
  std::string offerJson_;
  std::optional<detail::Spake2Keys> keys_;
  std::string attempt_;
};

class BrokerImport final : public ImportMeeting {
 public:
  BrokerImport(const Config& config, Engine& engine, std::unique_ptr<detail::BrokerLink> link)
      : config_(config), engine_(engine), link_(std::move(link)), retained_(*link_) {}

  // Finds the offers in the code's mailbox and meets the one the code opens.
  std::expected<void, BridgeError> meet(const std::string& code) {
    const std::string mailbox = code.substr(0, kMailboxLength);
    const std::string_view secret = std::string_view(code).substr(kMailboxLength);
    const std::string prefix = fmt::format("{}/{}/", kTopicRoot, mailbox);
    if (auto subscribed = link_->subscribe(prefix + "+/offer", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));
    // Retained offers arrive right after the subscription; a code that finds none within the
    // grace period has no exporter.
    std::vector<std::pair<std::string, std::string>> offers;
    std::optional<std::chrono::steady_clock::time_point> firstSeen;
    const auto waited = engine_.waitUntil(std::chrono::steady_clock::now() + config_.rendezvousGrace, [&] {
      while (auto message = link_->take()) {
        const std::string_view topic = message->topic;
        if (!topic.starts_with(prefix) || !topic.ends_with("/offer") || message->payload.size() != 65) continue;
        const std::string session(topic.substr(prefix.size(), topic.size() - prefix.size() - 6));
        if (session.empty() || session.find('/') != std::string::npos) continue;
        offers.emplace_back(session, std::move(message->payload));
        if (!firstSeen) firstSeen = std::chrono::steady_clock::now();
      }
      return !link_->up() || (firstSeen && std::chrono::steady_clock::now() - *firstSeen > 50ms);
    });
    if (waited == Engine::Wait::stopping || waited == Engine::Wait::canceled)
      return std::unexpected(waitFailure(config_, waited, "import", kImportAborted));
    if (!link_->up()) {
      log(config_, LogType::error, "import: the broker connection is gone");
      return std::unexpected(rendezvous("serviceUnavailable"));
    }
    if (offers.empty()) {
      log(config_, LogType::info, "import: no export is waiting for this code");
      return std::unexpected(rendezvous("unknownToken"));
    }
    for (const auto& [session, share] : offers) {
      const std::string base = prefix + session;
      auto spake = detail::Spake2::start(detail::Spake2::Role::b, codeScalar(secret, mailbox, session),
                                         std::string(kExporterId), std::string(kImporterId), base);
      if (!spake) return std::unexpected(BridgeError::coreError("rendezvous: " + spake.error()));
      auto keys = spake->finish({reinterpret_cast<const std::uint8_t*>(share.data()), share.size()});
      if (!keys) continue;
      const std::string attempt = base + "/" + hexToken(8);
      if (auto subscribed = link_->subscribe(attempt + "/+", brokerStep(config_)); !subscribed)
        return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));
      std::string hello(reinterpret_cast<const char*>(spake->share().data()), spake->share().size());
      hello.append(reinterpret_cast<const char*>(keys->ownConfirmation.data()), keys->ownConfirmation.size());
      if (auto published = retained_.publish(attempt + "/hello", hello, config_); !published)
        return std::unexpected(brokerFailure(config_, published.error(), "import"));
      auto reply = awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout,
                                "import", kImportAborted,
                                [&](const detail::BrokerMessage& message) { return message.topic == attempt + "/reply"; });
      if (!reply) return std::unexpected(reply.error());
      retained_.clearNow(attempt + "/hello");
      if (reply->payload == std::string_view(&kRefused, 1)) continue;  // this offer is not the code's
      const std::string_view payload = reply->payload;
      if (payload.size() < 32 ||
          !detail::sameMac(keys->peerConfirmation, {reinterpret_cast<const std::uint8_t*>(payload.data()), 32})) {
        log(config_, LogType::error, "import: the exporter's confirmation does not match");
        return std::unexpected(rendezvous("invalidData"));
      }
      auto offer = openFor(config_, *keys, "offer", attempt, payload.substr(32), "import");
      if (!offer) return std::unexpected(offer.error());
      keys_ = std::move(*keys);
      attempt_ = attempt;
      offer_ = std::move(*offer);
      return {};
    }
    log(config_, LogType::info, "import: the code opens none of the waiting exports");
    return std::unexpected(rendezvous("unknownToken"));
  }

  const std::string& offer() const override { return offer_; }
  std::expected<void, BridgeError> sendRequest(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/request", sealFor(*keys_, "request", attempt_, json), config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "import"));
    return {};
  }
  std::expected<std::string, BridgeError> awaitEndorsements() override {
    detail::crashPoint("import.waiting");
    const std::string topic = attempt_ + "/endorsement";
    auto message = awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout,
                                "import", kImportAborted,
                                [&](const detail::BrokerMessage& received) { return received.topic == topic; });
    if (!message) return std::unexpected(message.error());
    return openFor(config_, *keys_, "endorsement", attempt_, message->payload, "import");
  }
  void sendAck(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/ack", sealFor(*keys_, "ack", attempt_, json), config_); !published)
      log(config_, LogType::error, "import: " + published.error().text);
  }

 private:
  const Config& config_;
  Engine& engine_;
  std::unique_ptr<detail::BrokerLink> link_;
  Retained retained_;
  std::optional<detail::Spake2Keys> keys_;
  std::string attempt_;
  std::string offer_;
};

}  // namespace

std::expected<std::unique_ptr<ExportMeeting>, BridgeError> offerThroughBroker(const Config& config, Engine& engine,
                                                                             const std::string& offerJson) {
  std::string code = detail::newCode();
  const std::string mailbox = code.substr(0, kMailboxLength);
  std::string session = hexToken(16);
  // An exporter that dies takes its offer with it: the broker clears it (the client's will), so
  // no importer waits on an offer nobody will answer.
  auto link = openBroker(config, "export", fmt::format("{}/{}/{}/offer", kTopicRoot, mailbox, session));
  if (!link) return std::unexpected(link.error());
  auto spake = detail::Spake2::start(detail::Spake2::Role::a, codeScalar(std::string_view(code).substr(kMailboxLength), mailbox, session),
                                     std::string(kExporterId), std::string(kImporterId),
                                     fmt::format("{}/{}/{}", kTopicRoot, mailbox, session));
  if (!spake) return std::unexpected(BridgeError::coreError("rendezvous: " + spake.error()));
  auto meeting = std::make_unique<BrokerExport>(config, engine, std::move(*link), std::move(code), std::move(session),
                                                std::move(*spake), offerJson);
  if (auto opened = meeting->open(); !opened) return std::unexpected(opened.error());
  return meeting;
}

std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openBrokerOffer(const Config& config, Engine& engine,
                                                                          const std::string& code) {
  auto link = openBroker(config, "import");
  if (!link) return std::unexpected(link.error());
  auto meeting = std::make_unique<BrokerImport>(config, engine, std::move(*link));
  if (auto met = meeting->meet(code); !met) return std::unexpected(met.error());
  return meeting;
}

}  // namespace platform::nexal::detail

// A transfer between two computers through the rendezvous broker.
//
// Topics, under corvane/rendezvous/v1/<mailbox>/<session> (the mailbox is the code's first three
// characters, the session a random id of the exporter's):
//   offer                    the exporter's SPAKE2 share, retained, with a message expiry of the
//                            transfer's time-out (at most kLongestTransferTimeout); "withdrawn"
//                            once too many wrong codes were tried. The exporter watches it (No
//                            Local): anything someone else puts there ends a waiting export.
//   <attempt>/hello          an importer's share and key confirmation (one attempt per importer
//                            and offer)
//   <attempt>/reply          the exporter's confirmation and the sealed offer, or one zero byte
//                            when the hello's code is wrong
//   <attempt>/request, /endorsement, /ack   the sealed exchange that follows
//   <attempt>/abort          a side that fails tells the other, sealed
//
// Everyone with access to the broker can publish on these topics. What does not hold the agreed
// key (a wrong share, a forged message, an offer planted by someone without the code) is dropped
// and the side waits on; what it costs is bounded: an importer answers at most kMaxOffers offers,
// each for its reply wait, and an exporter counts only well-formed wrong codes against its offer.
// What nobody can authenticate (a refusal, a withdrawn mark) never ends a wait early: an importer
// counts it once the offer's reply wait is up with nothing that opens.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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
// The most offers one import answers; a mailbox that holds more is being flooded.
constexpr std::size_t kMaxOffers = 32;
// The retained offers of a mailbox arrive together right after the subscription: once nothing
// more came for this long, the importer has them all. A busy machine or a slow link spreads them
// out, so the pause allowed between two of them is generous (the whole wait stays within the
// rendezvous grace).
constexpr std::chrono::milliseconds kOffersSettle{500};
// How long one request to the broker (a publish, a subscription, the connection) may take.
constexpr std::chrono::milliseconds kBrokerStep{15000};
constexpr std::chrono::milliseconds kClearStep{2000};
constexpr std::string_view kExporterId = "corvane exporter";
constexpr std::string_view kImporterId = "corvane importer";
constexpr char kRefused = '\0';
constexpr std::string_view kWithdrawn = "withdrawn";
constexpr std::size_t kShareSize = 65;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kHelloSize = kShareSize + kMacSize;
// The largest sealed message a side sends: as large as a spool file may be. The largest reply
// (the confirmation and the sealed offer, with its topic, properties and fixed header in the 4 KiB)
// must pass the broker's own packet limit, which lies below what the clients take.
constexpr std::size_t kMaxSealed = kMaxSpoolFile;
static_assert(kMacSize + kMaxSealed + 4096 < kBrokerPacketSetting, "the largest reply must fit the broker's packets");
// The sealed layout's header and tag around a plaintext.
constexpr std::size_t kSealing = 4 + 1 + 12 + 16;
// The key exchanges of an import run on at most this many threads of their own (each holds 16 MiB
// for scrypt while it runs).
constexpr unsigned kMaxDerivers = 4;

BridgeError brokerFailure(const Config& config, const detail::BrokerFailure& failure, std::string_view operation) {
  log(config, LogType::error, std::string(operation) + ": " + failure.text);
  return rendezvous(failure.kind == detail::BrokerFailure::Case::timedOut ? "connectionTimeout" : "serviceUnavailable");
}

BridgeError peerAborted() {
  return BridgeError::structured("rendezvous", "peerAborted", "the other device ended the transfer");
}

BridgeError offerTakenDown() {
  return BridgeError::structured("rendezvous", "offerTakenDown",
                                 "someone else took the offer down from the rendezvous broker; start the export again");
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

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Why a wait ended without what it waited for.
enum class Ended { timedOut, brokerGone, canceled, stopping, peerAborted };

BridgeError endedError(const Config& config, Ended ended, std::string_view operation, std::string_view aborted) {
  switch (ended) {
    case Ended::brokerGone:
      log(config, LogType::error, std::string(operation) + ": the broker connection is gone");
      return rendezvous("serviceUnavailable");
    case Ended::peerAborted: return peerAborted();
    case Ended::canceled: return waitFailure(config, Engine::Wait::canceled, operation, aborted);
    case Ended::stopping: return waitFailure(config, Engine::Wait::stopping, operation, aborted);
    case Ended::timedOut: break;
  }
  return waitFailure(config, Engine::Wait::timedOut, operation, aborted);
}

// Waits for the first message that `wanted` takes; the others are dropped after `wanted` saw them.
std::expected<detail::BrokerMessage, Ended> awaitMessage(Engine& engine, detail::BrokerLink& link,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const std::function<bool(const detail::BrokerMessage&)>& wanted) {
  std::optional<detail::BrokerMessage> got;
  const auto waited = engine.waitUntil(deadline, [&] {
    while (auto message = link.take()) {
      if (wanted(*message)) {
        got = std::move(*message);
        return true;
      }
    }
    return !link.up();
  });
  switch (waited) {
    case Engine::Wait::ready: break;
    case Engine::Wait::canceled: return std::unexpected(Ended::canceled);
    case Engine::Wait::stopping: return std::unexpected(Ended::stopping);
    case Engine::Wait::timedOut: return std::unexpected(Ended::timedOut);
  }
  if (!got) return std::unexpected(Ended::brokerGone);
  return std::move(*got);
}

std::string sealFor(const detail::Spake2Keys& keys, std::string_view role, std::string_view aad, std::string_view plain) {
  const auto key = detail::transferKey(keys.ke, role);
  return detail::sealWith(key, aad, plain);
}
std::optional<std::string> openFor(const detail::Spake2Keys& keys, std::string_view role, std::string_view aad,
                                   std::string_view sealed) {
  auto plain = detail::unsealWith(detail::transferKey(keys.ke, role), aad, sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// The message of `leaf` in the attempt `attempt` that opens under the key of `role`, waited for
// until `deadline`. Messages on its topic that do not open are dropped and the wait goes on; the
// other side's sealed abort (sealed under `peerAbort`) ends it. `other` sees every other message.
std::expected<std::string, Ended> awaitSealed(const Config& config, Engine& engine, detail::BrokerLink& link,
                                              const detail::Spake2Keys& keys, const std::string& attempt,
                                              std::string_view leaf, std::string_view peerAbort,
                                              std::chrono::steady_clock::time_point deadline, std::string_view operation,
                                              const std::function<void(const detail::BrokerMessage&)>& other = {}) {
  const std::string wanted = attempt + "/" + std::string(leaf);
  const std::string abort = attempt + "/abort";
  bool dropped = false;
  while (true) {
    auto message = awaitMessage(engine, link, deadline, [&](const detail::BrokerMessage& received) {
      if (received.topic == wanted || received.topic == abort) return true;
      if (other) other(received);
      return false;
    });
    if (!message) return std::unexpected(message.error());
    if (message->topic == abort) {
      // This side's own abort comes back too: it does not open under the other side's key.
      if (!openFor(keys, peerAbort, attempt, message->payload)) continue;
      log(config, LogType::error, std::string(operation) + ": the other device ended the transfer");
      return std::unexpected(Ended::peerAborted);
    }
    if (auto plain = openFor(keys, leaf, attempt, message->payload)) return std::move(*plain);
    if (!std::exchange(dropped, true))
      log(config, LogType::error, std::string(operation) + ": a message that does not open with the agreed key is dropped");
  }
}

// Tells the other side that this one ends the transfer, under this side's abort key.
void sendAbort(const Config& config, detail::BrokerLink& link, const detail::Spake2Keys& keys, const std::string& attempt,
               std::string_view role) {
  if (!link.up()) return;
  (void)link.publish(attempt + "/abort", sealFor(keys, role, attempt, R"({"version":1})"), false, config.transferTimeout,
                     kClearStep);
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
    forget(topic);
    (void)link_.clear(topic, kClearStep);
  }
  // Leaves the topic's message to its expiry.
  void forget(const std::string& topic) { topics_.erase(std::remove(topics_.begin(), topics_.end(), topic), topics_.end()); }

 private:
  detail::BrokerLink& link_;
  std::vector<std::string> topics_;
};

// Publishes one sealed message of the transfer (`leaf` names its topic and its seal), retained
// until the transfer ends; one too large for the broker's packets is refused before it is sent.
std::expected<void, BridgeError> publishSealed(const Config& config, Retained& retained, const detail::Spake2Keys& keys,
                                               const std::string& attempt, const std::string& leaf,
                                               const std::string& json, std::string_view operation,
                                               std::string_view what) {
  if (json.size() + kSealing > kMaxSealed) {
    log(config, LogType::error, fmt::format("{}: the {} are too large to send ({} bytes)", operation, what, json.size()));
    return std::unexpected(
        BridgeError::coreError(fmt::format("cannot {}: the {} are too large to send", operation, what)));
  }
  if (auto published = retained.publish(attempt + "/" + leaf, sealFor(keys, leaf, attempt, json), config); !published)
    return std::unexpected(brokerFailure(config, published.error(), operation));
  return {};
}

class BrokerExport final : public ExportMeeting {
 public:
  BrokerExport(Config config, Engine& engine, std::unique_ptr<detail::BrokerLink> link, std::string code,
               std::string session, detail::Spake2 spake, std::string offerJson)
      : config_(std::move(config)),
        engine_(engine),
        link_(std::move(link)),
        retained_(*link_),
        code_(std::move(code)),
        base_(fmt::format("{}/{}/{}", kTopicRoot, code_.substr(0, kMailboxLength), session)),
        spake_(std::move(spake)),
        offerJson_(std::move(offerJson)) {}
  ~BrokerExport() override {
    if (keys_ && !finished_) sendAbort(config_, *link_, *keys_, attempt_, "exporter abort");
  }
  BrokerExport(const BrokerExport&) = delete;
  BrokerExport& operator=(const BrokerExport&) = delete;

  const std::string& code() const override { return code_; }

  std::expected<void, BridgeError> open() {
    // The offer's own topic, before the offer goes out: this exporter alone publishes there, so
    // whatever comes on it (a withdrawn mark, an empty message that erases the offer, another
    // share) is someone else taking the offer down. No Local keeps this exporter's own messages
    // there (the offer, its clearing, its withdrawn mark) from coming back.
    if (auto subscribed = link_->subscribe(base_ + "/offer", brokerStep(config_), {.noLocal = true, .keepEmpty = true});
        !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    if (auto subscribed = link_->subscribe(base_ + "/+/hello", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    detail::crashPoint("export.offering");
    const auto& share = spake_.share();
    if (auto published = retained_.publish(base_ + "/offer", {reinterpret_cast<const char*>(share.data()), share.size()}, config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "export"));
    return {};
  }

  std::expected<std::string, BridgeError> awaitRequest() override {
    const auto deadline = std::chrono::steady_clock::now() + config_.transferTimeout;
    int failures = 0;
    bool malformed = false;
    const std::string offerTopic = base_ + "/offer";
    while (!keys_) {
      auto hello = awaitMessage(engine_, *link_, deadline, [&](const detail::BrokerMessage& message) {
        return message.topic == offerTopic || attemptOf(message, "hello").has_value();
      });
      if (!hello) return std::unexpected(endedError(config_, hello.error(), "export", kExportAborted));
      if (hello->topic == offerTopic) {
        // Importers no longer find the offer (or find something else in its place): waiting on
        // for a hello would only show a code nobody can use.
        log(config_, LogType::error, "export: someone else took the offer down from the broker; the export ends");
        return std::unexpected(offerTakenDown());
      }
      const std::string attempt = *attemptOf(*hello, "hello");
      const std::string_view payload = hello->payload;
      // Only a share of the curve with a confirmation is a guess at the code; anything else
      // tells nothing and costs the offer nothing.
      std::optional<detail::Spake2Keys> keys;
      if (payload.size() == kHelloSize) {
        if (auto finished = spake_.finish(bytesOf(payload.substr(0, kShareSize)))) keys = std::move(*finished);
      }
      if (!keys) {
        if (!std::exchange(malformed, true)) log(config_, LogType::info, "export: a malformed hello is dropped");
        continue;
      }
      if (!detail::sameMac(keys->peerConfirmation, bytesOf(payload.substr(kShareSize)))) {
        ++failures;
        log(config_, LogType::info, fmt::format("export: a wrong code was tried ({} of {})", failures, kMaxAttempts));
        refuse(attempt);
        if (failures >= kMaxAttempts) {
          withdraw();
          log(config_, LogType::error, "export: too many wrong codes; the offer is withdrawn");
          return std::unexpected(rendezvous("tooManyAttempts"));
        }
        continue;
      }
      detail::crashPoint("export.replying");
      // One importer per offer: the offer goes before anything is sent to it. From here on the
      // offer's topic is no longer watched.
      keys_ = std::move(*keys);
      attempt_ = base_ + "/" + attempt;
      retained_.clearNow(base_ + "/offer");
      if (auto subscribed = link_->subscribe(attempt_ + "/+", brokerStep(config_)); !subscribed)
        return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
      std::string reply(reinterpret_cast<const char*>(keys_->ownConfirmation.data()), keys_->ownConfirmation.size());
      reply += sealFor(*keys_, "offer", attempt_, offerJson_);
      if (auto published = retained_.publish(attempt_ + "/reply", reply, config_); !published)
        return std::unexpected(brokerFailure(config_, published.error(), "export"));
    }
    auto request = awaitSealed(config_, engine_, *link_, *keys_, attempt_, "request", "importer abort",
                               std::chrono::steady_clock::now() + config_.transferTimeout, "export",
                               [&](const detail::BrokerMessage& message) { refuseOther(message); });
    if (!request) return std::unexpected(endedError(config_, request.error(), "export", kExportAborted));
    return std::move(*request);
  }

  std::expected<void, BridgeError> sendEndorsements(const std::string& json) override {
    if (auto published = publishSealed(config_, retained_, *keys_, attempt_, "endorsement", json, "export", "endorsements");
        !published)
      return published;
    endorsed_ = true;
    return {};
  }

  std::expected<void, BridgeError> awaitAck() override {
    auto ack = awaitSealed(config_, engine_, *link_, *keys_, attempt_, "ack", "importer abort",
                           std::chrono::steady_clock::now() + config_.transferTimeout, "export",
                           [&](const detail::BrokerMessage& message) { refuseOther(message); });
    if (!ack && endorsed_ && (ack.error() == Ended::timedOut || ack.error() == Ended::brokerGone)) {
      // The importer may hold the profiles already (it stores them before it acknowledges):
      // nothing here says whether it does, so this is no time-out nor a broker failure to retry.
      log(config_, LogType::error,
          ack.error() == Ended::timedOut
              ? "export: the endorsements went out but the other device did not acknowledge them in time; it may hold the profiles"
              : "export: the endorsements went out but the broker connection went before the other device acknowledged them; it may hold the profiles");
      return std::unexpected(
          BridgeError::structured("rendezvous", "generic", "the other device did not confirm that it received the profiles"));
    }
    if (!ack) return std::unexpected(endedError(config_, ack.error(), "export", kExportAborted));
    finished_ = true;
    return {};
  }

 private:
  // The attempt id of a message <base>/<attempt>/<leaf>, when it is one.
  std::optional<std::string> attemptOf(const detail::BrokerMessage& message, std::string_view leaf) const {
    const std::string_view topic = message.topic;
    if (!topic.starts_with(base_ + "/") || !topic.ends_with("/" + std::string(leaf))) return std::nullopt;
    if (topic.size() < base_.size() + 2 + leaf.size()) return std::nullopt;
    const std::string_view attempt = topic.substr(base_.size() + 1, topic.size() - base_.size() - 2 - leaf.size());
    if (attempt.empty() || attempt.size() > 64 || attempt.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(attempt);
  }
  void refuse(const std::string& attempt) { link_->post(base_ + "/" + attempt + "/reply", std::string_view(&kRefused, 1)); }
  // Another importer's hello once this offer has its importer.
  void refuseOther(const detail::BrokerMessage& message) {
    if (auto other = attemptOf(message, "hello");
        other && message.payload.size() == kHelloSize && base_ + "/" + *other != attempt_)
      refuse(*other);
  }
  // Replaces the offer with the mark of a withdrawn one, which stays until the offer would have
  // expired: the importers waiting on it and those that come later learn at once that it is gone.
  void withdraw() {
    retained_.forget(base_ + "/offer");
    (void)link_->publish(base_ + "/offer", kWithdrawn, true, config_.transferTimeout, kClearStep);
    while (auto message = link_->take()) {
      if (auto attempt = attemptOf(*message, "hello"); attempt && message->payload.size() == kHelloSize) refuse(*attempt);
    }
  }

  const Config config_;
  Engine& engine_;
  std::unique_ptr<detail::BrokerLink> link_;
  Retained retained_;
  std::string code_;
  std::string base_;
  detail::Spake2 spake_;
  std::string offerJson_;
  std::optional<detail::Spake2Keys> keys_;
  std::string attempt_;
  bool endorsed_ = false;
  bool finished_ = false;
};

// The key exchanges of an import's offers, newest first, on a few threads of their own: each
// costs one scrypt derivation of the code, and the importer keeps reading the broker and answers
// each offer as soon as its keys are there.
class Derivations {
 public:
  struct Done {
    std::size_t index = 0;
    std::optional<detail::Spake2> spake;
    std::optional<detail::Spake2Keys> keys;
  };

  Derivations(std::vector<std::pair<std::string, std::string>> offers, std::string secret, std::string mailbox,
              std::string prefix)
      : offers_(std::move(offers)), secret_(std::move(secret)), mailbox_(std::move(mailbox)), prefix_(std::move(prefix)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto count = std::min<std::size_t>(offers_.size(), std::min(kMaxDerivers, cores));
    try {
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the ones that started do the rest, or this one does it all now.
    }
    if (threads_.empty()) run();
  }
  ~Derivations() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Derivations(const Derivations&) = delete;
  Derivations& operator=(const Derivations&) = delete;

  std::optional<Done> take() {
    std::lock_guard lock(mutex_);
    if (done_.empty()) return std::nullopt;
    Done done = std::move(done_.front());
    done_.pop_front();
    return done;
  }

 private:
  void run() {
    while (!stopping_) {
      const std::size_t index = next_++;
      if (index >= offers_.size()) return;
      const auto& [session, share] = offers_[index];
      Done done{index, std::nullopt, std::nullopt};
      auto spake = detail::Spake2::start(detail::Spake2::Role::b, codeScalar(secret_, mailbox_, session),
                                         std::string(kExporterId), std::string(kImporterId), prefix_ + session);
      if (spake) {
        if (auto keys = spake->finish(bytesOf(share))) {
          done.keys = std::move(*keys);
          done.spake = std::move(*spake);
        }
      }
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(done));
    }
  }

  const std::vector<std::pair<std::string, std::string>> offers_;
  const std::string secret_;
  const std::string mailbox_;
  const std::string prefix_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<Done> done_;
  std::vector<std::thread> threads_;
};

class BrokerImport final : public ImportMeeting {
 public:
  BrokerImport(const Config& config, Engine& engine, std::unique_ptr<detail::BrokerLink> link)
      : config_(config), engine_(engine), link_(std::move(link)), retained_(*link_) {}
  ~BrokerImport() override {
    if (keys_ && !finished_) sendAbort(config_, *link_, *keys_, attempt_, "importer abort");
  }
  BrokerImport(const BrokerImport&) = delete;
  BrokerImport& operator=(const BrokerImport&) = delete;

  // Finds the offers in the code's mailbox and meets the one the code opens.
  std::expected<void, BridgeError> meet(const std::string& code) {
    const std::string mailbox = code.substr(0, kMailboxLength);
    const std::string secret = code.substr(kMailboxLength);
    const std::string prefix = fmt::format("{}/{}/", kTopicRoot, mailbox);
    // The session of a topic <prefix><session>/offer, when it is one.
    const auto sessionOf = [&](std::string_view topic) -> std::optional<std::string> {
      if (!topic.starts_with(prefix) || !topic.ends_with("/offer")) return std::nullopt;
      const std::string_view session = topic.substr(prefix.size(), topic.size() - prefix.size() - 6);
      if (session.empty() || session.size() > 64 || session.find('/') != std::string_view::npos) return std::nullopt;
      return std::string(session);
    };
    if (auto subscribed = link_->subscribe(prefix + "+/offer", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));

    // An exporter's offer is a share of the curve that expires with its transfer, within the
    // longest transfer time (whatever this side's own time-out); one without an expiry, or with a
    // longer one, was put there by someone else.
    struct Offer {
      std::string session;
      std::string share;
      std::uint32_t expiry = 0;
      std::size_t arrival = 0;
    };
    std::vector<Offer> offers;
    std::size_t arrivals = 0;
    constexpr auto longest =
        static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(kLongestTransferTimeout).count());
    std::optional<std::chrono::steady_clock::time_point> lastSeen;
    const auto waited = engine_.waitUntil(std::chrono::steady_clock::now() + config_.rendezvousGrace, [&] {
      while (auto message = link_->take()) {
        const auto session = sessionOf(message->topic);
        if (!session) continue;
        lastSeen = std::chrono::steady_clock::now();
        std::erase_if(offers, [&](const Offer& offer) { return offer.session == *session; });
        const std::string& payload = message->payload;
        if (payload.size() != kShareSize || payload.front() != '\x04') continue;
        if (!message->expiry || *message->expiry > longest) continue;
        offers.push_back({*session, payload, *message->expiry, arrivals++});
      }
      return !link_->up() || (lastSeen && std::chrono::steady_clock::now() - *lastSeen > kOffersSettle);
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
    if (offers.size() > kMaxOffers) {
      log(config_, LogType::error,
          fmt::format("import: {} offers wait in this code's mailbox, more than the {} an import answers; someone may "
                      "be flooding it",
                      offers.size(), kMaxOffers));
      return std::unexpected(BridgeError::structured(
          "rendezvous", "serviceUnavailable",
          "more offers wait for this code than an import answers; someone may be flooding the rendezvous broker"));
    }
    // The most time left first: usually the newest, but exporters' time-outs differ.
    std::sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) {
      return a.expiry != b.expiry ? a.expiry > b.expiry : a.arrival > b.arrival;
    });

    // One attempt per offer, all under one subscription.
    const std::string token = hexToken(8);
    if (auto subscribed = link_->subscribe(prefix + "+/" + token + "/+", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));
    enum class State { deriving, waiting, over };
    struct Attempt {
      std::string session;
      std::string topic;
      State state = State::deriving;
      std::optional<detail::Spake2Keys> keys;
      std::chrono::steady_clock::time_point replyBy;
      // A refusal of the code, or a withdrawn mark, came while it waited: unless a reply that
      // opens still comes, the code was wrong for this offer.
      bool refused = false;
      bool dropped = false;
    };
    std::vector<Attempt> attempts;
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const auto& offer : offers) {
      attempts.push_back({offer.session, prefix + offer.session + "/" + token, State::deriving, std::nullopt, {}});
      jobs.emplace_back(offer.session, offer.share);
    }
    std::size_t open = attempts.size();
    const auto end = [&](Attempt& attempt) {
      if (attempt.state != State::over) --open;
      attempt.state = State::over;
    };
    std::optional<std::size_t> winner;
    std::optional<BridgeError> failure;
    bool unanswered = false;
    bool refused = false;
    Engine::Wait answered = Engine::Wait::ready;
    {
      Derivations derivations(std::move(jobs), secret, mailbox, prefix);
      answered = engine_.waitUntil(std::chrono::steady_clock::now() + config_.transferTimeout, [&] {
        while (auto done = derivations.take()) {
          Attempt& attempt = attempts[done->index];
          if (attempt.state == State::over) continue;
          if (!done->keys) {
            end(attempt);
            continue;
          }
          std::string hello(reinterpret_cast<const char*>(done->spake->share().data()), done->spake->share().size());
          hello.append(reinterpret_cast<const char*>(done->keys->ownConfirmation.data()), done->keys->ownConfirmation.size());
          if (auto published = retained_.publish(attempt.topic + "/hello", hello, config_); !published) {
            failure = brokerFailure(config_, published.error(), "import");
            return true;
          }
          attempt.keys = std::move(done->keys);
          attempt.state = State::waiting;
          attempt.replyBy = std::chrono::steady_clock::now() + config_.rendezvousReplyWait;
        }
        while (auto message = link_->take()) {
          if (const auto session = sessionOf(message->topic)) {
            if (message->payload != kWithdrawn) continue;
            for (auto& attempt : attempts) {
              if (attempt.session != *session || attempt.state == State::over) continue;
              if (attempt.state == State::deriving) {
                // No hello has gone to this offer: whoever put the mark there, no exporter
                // answers it any more (one that finds its offer taken down ends).
                log(config_, LogType::info, "import: an offer was withdrawn");
                refused = true;
                end(attempt);
              } else if (!std::exchange(attempt.refused, true)) {
                // Anyone can put the mark there, even after the exporter has answered this hello.
                log(config_, LogType::info, "import: an offer was withdrawn; its reply is still awaited");
              }
            }
            continue;
          }
          const auto it = std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& attempt) {
            return attempt.state == State::waiting && message->topic == attempt.topic + "/reply";
          });
          if (it == attempts.end()) continue;
          const std::string_view payload = message->payload;
          if (payload == std::string_view(&kRefused, 1)) {
            // Not this code's offer, or someone raced the exporter's answer: the reply that opens,
            // if one comes in time, decides.
            if (!std::exchange(it->refused, true)) log(config_, LogType::info, "import: an offer refused the code");
            continue;
          }
          std::optional<std::string> offer;
          if (payload.size() > kMacSize && detail::sameMac(it->keys->peerConfirmation, bytesOf(payload.substr(0, kMacSize))))
            offer = openFor(*it->keys, "offer", it->topic, payload.substr(kMacSize));
          if (!offer) {
            if (!std::exchange(it->dropped, true))
              log(config_, LogType::info, "import: a reply that does not open with the code is dropped");
            continue;
          }
          winner = static_cast<std::size_t>(it - attempts.begin());
          offer_ = std::move(*offer);
          return true;
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& attempt : attempts) {
          if (attempt.state == State::waiting && now >= attempt.replyBy) {
            (attempt.refused ? refused : unanswered) = true;
            end(attempt);
          }
        }
        return open == 0 || !link_->up();
      });
    }
    for (const auto& attempt : attempts) {
      if (attempt.keys) retained_.clearNow(attempt.topic + "/hello");
    }
    if (failure) return std::unexpected(*failure);
    if (winner) {
      keys_ = std::move(attempts[*winner].keys);
      attempt_ = attempts[*winner].topic;
      return {};
    }
    if (answered != Engine::Wait::ready) return std::unexpected(waitFailure(config_, answered, "import", kImportAborted));
    if (!link_->up()) {
      log(config_, LogType::error, "import: the broker connection is gone");
      return std::unexpected(rendezvous("serviceUnavailable"));
    }
    // An offer that refused the code says more than one that said nothing.
    if (unanswered && !refused)
      return std::unexpected(waitFailure(config_, Engine::Wait::timedOut, "import", kImportAborted));
    log(config_, LogType::info, "import: the code opens none of the waiting exports");
    return std::unexpected(rendezvous("unknownToken"));
  }

  const std::string& offer() const override { return offer_; }
  std::expected<void, BridgeError> sendRequest(const std::string& json) override {
    return publishSealed(config_, retained_, *keys_, attempt_, "request", json, "import", "key requests");
  }
  std::expected<std::string, BridgeError> awaitEndorsements() override {
    detail::crashPoint("import.waiting");
    auto endorsements = awaitSealed(config_, engine_, *link_, *keys_, attempt_, "endorsement", "exporter abort",
                                    std::chrono::steady_clock::now() + config_.transferTimeout, "import");
    if (!endorsements) return std::unexpected(endedError(config_, endorsements.error(), "import", kImportAborted));
    return std::move(*endorsements);
  }
  void sendAck(const std::string& json) override {
    finished_ = true;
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
  bool finished_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ExportMeeting>, BridgeError> offerThroughBroker(const Config& given, Engine& engine,
                                                                             const std::string& offerJson) {
  // The offer is the largest message of a transfer; one too large for the broker's packets is
  // refused here, before anyone is shown a code for it.
  if (offerJson.size() + kSealing > kMaxSealed) {
    log(given, LogType::error, fmt::format("export: the profiles are too large to send ({} bytes)", offerJson.size()));
    return std::unexpected(BridgeError::coreError("cannot export: the profiles are too large to send"));
  }
  // Importers take only offers that expire within the longest transfer time: a longer time-out
  // is cut to it, so that the offer's expiry stays within it.
  Config config = given;
  if (config.transferTimeout > kLongestTransferTimeout) {
    config.transferTimeout = kLongestTransferTimeout;
    log(config, LogType::info,
        fmt::format("export: the time-out is cut to {} minutes, the longest a transfer through the broker waits",
                    std::chrono::duration_cast<std::chrono::minutes>(kLongestTransferTimeout).count()));
  }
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
  auto meeting = std::make_unique<BrokerExport>(std::move(config), engine, std::move(*link), std::move(code),
                                                std::move(session), std::move(*spake), offerJson);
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

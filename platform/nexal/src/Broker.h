// The rendezvous broker of transfers between two computers: an MQTT 5 broker named by the build's
// CORVANE_RENDEZVOUS_URL, reached with libmosquitto.
//
// Address: mqtts://host[:port] (TLS, port 8883 by default), or mqtt://host[:port] (port 1883 by
// default) only when the host is a loopback address. An address with a user name, a password, a
// path, a query or a fragment is refused: credentials come from the settings file alone.
//
// Settings file (JSON, every member optional): {"username":…, "password":…, "caFile":…,
// "certFile":…, "keyFile":…}. The user's own is <keychain folder>/../rendezvous-broker.json (for
// example ~/.local/share/corvane/rendezvous-broker.json) and must be a plain file of the user's,
// readable by nobody else (0600), in a folder of the user's that nobody else can write; else the
// system's, /etc/corvane/rendezvous-broker.json, owned by root and writable by nobody else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;

namespace platform::nexal::detail {

struct BrokerAddress {
  bool tls = true;
  std::string host;
  int port = 8883;
  bool operator==(const BrokerAddress&) const = default;
};
// The broker's address from a rendezvous URL, or why it is refused.
std::expected<BrokerAddress, std::string> parseRendezvousUrl(std::string_view url);

struct BrokerSettings {
  std::string username;
  std::string password;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
// The system-wide settings file.
std::filesystem::path systemBrokerSettingsPath();
// The settings file that applies (the user's, else the system's), or none.
std::optional<std::filesystem::path> brokerSettingsPath();
// Reads and checks a settings file; `systemWide` asks for root's ownership instead of the user's.
std::expected<BrokerSettings, std::string> readBrokerSettings(const std::filesystem::path& file, bool systemWide);

struct BrokerFailure {
  enum class Case { unavailable, timedOut, refused };
  Case kind = Case::unavailable;
  std::string text;
};

struct BrokerMessage {
  std::string topic;
  std::string payload;
  // The message expiry interval it came with (for a retained message, the seconds it has left).
  std::optional<std::uint32_t> expiry;
};

// The largest packet a client takes from the broker (the MQTT 5 maximum packet size of its
// CONNECT): the broker drops a larger message for this client instead of sending it. A transfer's
// largest message is its sealed offer, at most kMaxSpoolFile (4 MiB) as through the spool; the
// rest is room for the topic, the properties and the fixed header, with margin.
inline constexpr std::uint32_t kMaxBrokerPacket = 4 * 1024 * 1024 + 64 * 1024;
// The packet limit a transfers' broker is set to (Mosquitto's max_packet_size; the README gives
// it): 1 KiB below what the clients take, so that nothing the broker lets in outgrows them on its
// way out. Mosquitto lets in a whole packet a few bytes larger than its setting (it compares the
// remaining length + 1 with it, and the fixed header adds up to 5 bytes), and a message it
// forwards may grow (an MQTT 3.1.1 one gains the empty property length; a packet id or properties
// the broker adds would add more). With the limit at the clients' own, a retained message a few
// bytes over it was taken in, replaced an offer and went to nobody.
inline constexpr std::uint32_t kBrokerPacketSetting = kMaxBrokerPacket - 1024;

struct SubscribeOptions {
  // The broker sends this client nothing it published itself (MQTT 5 No Local).
  bool noLocal = false;
  // Empty messages on the topic are passed on instead of dropped; the filter must then be one
  // topic (no wildcards). Elsewhere an empty message is a retained one being cleared, and dropped.
  bool keepEmpty = false;
};

// One client connection with its own network thread. Calls are made from one thread; messages
// arrive on the network thread and wait in a queue.
class BrokerLink {
 public:
  // `clearOnLoss`, when given, is a topic whose retained message the broker clears should this
  // client vanish without disconnecting (its will: an empty retained message).
  static std::expected<std::unique_ptr<BrokerLink>, BrokerFailure> connect(const BrokerAddress& address,
                                                                            const BrokerSettings& settings,
                                                                            std::chrono::milliseconds timeout,
                                                                            const std::string& clearOnLoss = {});
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // QoS 1, answered once the broker has it. The message carries `expiry` as its message expiry
  // interval (whole seconds, at least one); zero sends it without one.
  std::expected<void, BrokerFailure> publish(const std::string& topic, std::string_view payload, bool retain,
                                             std::chrono::milliseconds expiry, std::chrono::milliseconds timeout);
  // QoS 0, without waiting: a short answer nobody must get.
  void post(const std::string& topic, std::string_view payload, bool retain = false);
  // Removes the retained message of a topic (an empty retained message).
  std::expected<void, BrokerFailure> clear(const std::string& topic, std::chrono::milliseconds timeout);
  std::expected<void, BrokerFailure> subscribe(const std::string& filter, std::chrono::milliseconds timeout,
                                               SubscribeOptions options = {});
  // The next message received, if any, without waiting.
  std::optional<BrokerMessage> take();
  // Whether the connection is still up.
  bool up() const;

 private:
  BrokerLink();
  std::expected<void, BrokerFailure> awaitAck(int mid, std::chrono::milliseconds timeout);
  struct Callbacks;

  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BrokerMessage> messages_;
  // The topics whose empty messages are passed on (SubscribeOptions::keepEmpty).
  std::vector<std::string> keepEmpty_;
  std::optional<int> connectResult_;
  bool down_ = false;
  std::deque<int> acked_;
  bool looping_ = false;
};

}  // namespace platform::nexal::detail

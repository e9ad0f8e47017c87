/*
 * Opens an MQTT 5 connection to a rendezvous broker and carries small messages over it. The URL
 * parser and the settings reader produce what connect() needs; connect() probes the port, sets up
 * the client, starts the library's network thread and waits for the broker's answer. From then on
 * that thread writes connection results, acknowledgements and messages into the link under
 * `mutex_` and signals `changed_`, while callers wait in awaitAck() or collect messages with
 * take(). Failures come back as values: a text for bad input, a BrokerFailure for the network.
 */
#include "Broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/security/Keychain.h"

namespace platform::nexal::detail {

namespace {

// Checked against the file's size before any of it is read into memory.
constexpr std::size_t kMaxSettingsFile = 64 * 1024;
constexpr std::string_view kSystemSettings = "/etc/corvane/rendezvous-broker.json";

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The static's initializer runs once per process, also when several threads connect at the same
// moment; the others wait until it is done.
void initLibrary() {
  static const bool done = [] {
    mosquitto_lib_init();
    return true;
  }();
  (void)done;
}

BrokerFailure failed(BrokerFailure::Case kind, std::string text) { return {kind, std::move(text)}; }

// Whether the broker's port takes a TCP connection within `timeout`. The client library retries
// a refused connection quietly forever; this tells "nobody there" from "no answer" at once.
std::optional<BrokerFailure> probe(const BrokerAddress& address, std::chrono::milliseconds timeout) {
  // The family stays unspecified, so IPv4 and IPv6 addresses are both tried; the socket type keeps
  // the same address from being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0 || !found)
    return failed(BrokerFailure::Case::unavailable, "the broker's host name does not resolve");
  // One deadline shared by all the addresses, not one each. It starts after the name lookup, whose
  // time is not counted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<BrokerFailure> outcome = failed(BrokerFailure::Case::unavailable, "the broker cannot be reached");
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Non-blocking, so that connect() returns at once and poll() below sets the limit.
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLOUT, 0};
      // Clamped at 0 because poll() takes a negative time-out as "wait forever".
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      // A writable socket says only that the attempt has ended; SO_ERROR tells whether it ended in
      // a connection or, say, a refusal.
      int error = 0;
      socklen_t size = sizeof(error);
      if (ready == 0) {
        outcome = failed(BrokerFailure::Case::timedOut, "the broker did not answer in time");
      } else if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        rc = 0;
      }
    }
    ::close(fd);
    // The first address that connects settles it. The probe's own socket is already closed: the
    // client library opens another for the real connection.
    if (rc == 0) {
      outcome.reset();
      break;
    }
  }
  ::freeaddrinfo(found);
  return outcome;
}

}  // namespace

std::expected<BrokerAddress, std::string> parseRendezvousUrl(std::string_view url) {
  BrokerAddress address;
  std::string_view rest;
  if (url.starts_with("mqtts://")) {
    address.tls = true;
    address.port = 8883;
    rest = url.substr(8);
  } else if (url.starts_with("mqtt://")) {
    address.tls = false;
    address.port = 1883;
    rest = url.substr(7);
  } else {
    return std::unexpected("the rendezvous URL must start with mqtts:// or mqtt://");
  }
  // One closing slash is tolerated; a second one is still there for the path check below and is
  // refused.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos)
    return std::unexpected("the rendezvous URL must not carry a user name or password; use the settings file");
  if (rest.find_first_of("/?#") != std::string_view::npos)
    return std::unexpected("the rendezvous URL names only a host and a port");
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("the rendezvous URL's host is malformed");
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::unexpected("the rendezvous URL's host is malformed");
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("the rendezvous URL names no host");
  // The second test catches "host:", whose empty port would otherwise pass silently as the default
  // one.
  if (!port.empty() || rest.ends_with(":")) {
    int value = 0;
    // At most five digits reach atoi(), so the value is 99999 at most and cannot overflow before
    // the range check.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected("the rendezvous URL's port is malformed");
    value = std::atoi(std::string(port).c_str());
    if (value < 1 || value > 65535) return std::unexpected("the rendezvous URL's port is out of range");
    address.port = value;
  }
  // Without TLS the password and the messages would cross the network readable. The host still has
  // its brackets here, which isLoopback() accepts.
  if (!address.tls && !isLoopback(host))
    return std::unexpected("mqtt:// without TLS is only for a broker on this machine; use mqtts://");
  address.host = std::string(host);
  // getaddrinfo() takes an IPv6 address without brackets.
  if (address.host.front() == '[') address.host = address.host.substr(1, address.host.size() - 2);
  return address;
}

std::filesystem::path systemBrokerSettingsPath() { return std::filesystem::path(kSystemSettings); }

// The user's file wins over the system's as a whole; the two are not merged. lstat() also finds a
// symbolic link, even a dangling one, so readBrokerSettings() reports it as not a plain file
// instead of the system's settings being used quietly.
std::optional<std::filesystem::path> brokerSettingsPath() {
  const auto keychain = security::Keychain::defaultFolder();
  if (!keychain.empty()) {
    const auto own = keychain.parent_path() / "rendezvous-broker.json";
    struct stat info {};
    if (::lstat(own.c_str(), &info) == 0) return own;
  }
  struct stat info {};
  if (::lstat(std::string(kSystemSettings).c_str(), &info) == 0) return std::filesystem::path(kSystemSettings);
  return std::nullopt;
}

// Checks folder and file before reading; the owner must be root for the system's file and the
// current user otherwise. A mode of 0644 is refused for a user's file (0644 & 077 is 044) but
// accepted for the system's (0644 & 022 is 0).
std::expected<BrokerSettings, std::string> readBrokerSettings(const std::filesystem::path& file, bool systemWide) {
  const uid_t owner = systemWide ? 0 : ::getuid();
  struct stat folder {};
  // The folder counts as well: whoever can write to it can replace the file, whatever the file's
  // own mode.
  if (::stat(file.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return std::unexpected("the broker settings folder is missing");
  if (folder.st_uid != owner || (folder.st_mode & 022) != 0)
    return std::unexpected("the broker settings folder is writable by others or not the owner's");
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link fails the plain-file test below.
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected("the broker settings file is missing");
  if (!S_ISREG(info.st_mode)) return std::unexpected("the broker settings file is not a plain file");
  if (info.st_uid != owner) return std::unexpected("the broker settings file belongs to someone else");
  // The user's file holds a password: nobody else reads it. Root's may be readable, never writable.
  if ((info.st_mode & (systemWide ? 022 : 077)) != 0) return std::unexpected("the broker settings file is open to others");
  if (static_cast<std::size_t>(info.st_size) > kMaxSettingsFile) return std::unexpected("the broker settings file is too large");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions: malformed text yields a discarded value.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("the broker settings file is not a JSON object");
  BrokerSettings settings;
  const std::pair<const char*, std::string*> members[] = {{"username", &settings.username},
                                                          {"password", &settings.password},
                                                          {"caFile", &settings.caFile},
                                                          {"certFile", &settings.certFile},
                                                          {"keyFile", &settings.keyFile}};
  // A missing member leaves its text empty, which connect() reads as "not set". Unknown members
  // are ignored, but a known one of another type, null included, fails the whole file.
  for (const auto& [key, out] : members) {
    auto it = json.find(key);
    if (it == json.end()) continue;
    if (!it->is_string()) return std::unexpected(std::string("the broker setting ") + key + " is not a string");
    *out = it->get<std::string>();
  }
  return settings;
}

// The network thread's calls, reaching the link through the client's user data.
struct BrokerLink::Callbacks {
  // Holds the broker's answer to the handshake, 0 for accepted; connect() is waiting for it.
  static void connected(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto* link = static_cast<BrokerLink*>(self);
    std::lock_guard lock(link->mutex_);
    link->connectResult_ = rc;
    if (rc != 0) link->down_ = true;
    link->changed_.notify_all();
  }
  // Marks the link as down for good: nothing here sets `down_` back to false.
  static void disconnected(mosquitto*, void* self, int, const mosquitto_property*) {
    auto* link = static_cast<BrokerLink*>(self);
    std::lock_guard lock(link->mutex_);
    link->down_ = true;
    // A connection lost before any answer gets -1, so connect() stops waiting at once and can tell
    // it from the broker's positive refusal codes. An answer already stored is kept.
    if (!link->connectResult_) link->connectResult_ = -1;
    link->changed_.notify_all();
  }
  // The id is stored, not just signalled, because the acknowledgement can arrive before the
  // publishing thread has reached awaitAck().
  static void acknowledged(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto* link = static_cast<BrokerLink*>(self);
    std::lock_guard lock(link->mutex_);
    link->acked_.push_back(mid);
    link->changed_.notify_all();
  }
  // Publications and subscriptions draw their ids from the client's one sequence, so a single list
  // serves both.
  static void subscribed(mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
    acknowledged(nullptr, self, mid, 0, nullptr);
  }
  static void received(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
    auto* link = static_cast<BrokerLink*>(self);
    std::optional<std::uint32_t> expiry;
    std::uint32_t seconds = 0;
    // Stays empty when the message has no expiry. Otherwise it is the time left: an MQTT 5 broker
    // subtracts how long the message waited there.
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &seconds, false)) expiry = seconds;
    std::lock_guard lock(link->mutex_);
    // An empty message is a retained one being cleared: dropped, except on the topics that asked
    // for them.
    if (message->payloadlen == 0 &&
        std::find(link->keepEmpty_.begin(), link->keepEmpty_.end(), message->topic) == link->keepEmpty_.end())
      return;
    // Copied because the library frees the message after the callback, and by length because a
    // payload may contain NUL bytes.
    link->messages_.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         expiry});
    link->changed_.notify_all();
  }
};

BrokerLink::BrokerLink() = default;

// The probe and the handshake may each take the full `timeout`. Each early return after the link
// is made leaves the cleanup to its destructor, which copes with a client that never connected or
// has no thread yet.
std::expected<std::unique_ptr<BrokerLink>, BrokerFailure> BrokerLink::connect(const BrokerAddress& address,
                                                                               const BrokerSettings& settings,
                                                                               std::chrono::milliseconds timeout,
                                                                               const std::string& clearOnLoss) {
  initLibrary();
  if (auto unreachable = probe(address, timeout)) return std::unexpected(*unreachable);
  std::unique_ptr<BrokerLink> link(new BrokerLink());
  // A null client id is allowed only with a clean session, the `true` here. The link is the
  // callbacks' user data, so it must keep its address for as long as the client lives.
  link->client_ = mosquitto_new(nullptr, true, link.get());
  if (!link->client_) return std::unexpected(failed(BrokerFailure::Case::unavailable, "cannot make a broker client"));
  // Message expiry, no-local subscriptions and the packet limit exist only from MQTT 5 on.
  mosquitto_int_option(link->client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A transfer is a few small messages, each waiting for the other side's answer. Without this
  // the kernel holds a small message back while an earlier one is unacknowledged (Nagle), and the
  // broker delays that acknowledgement (by up to 40 ms on Linux): a stall at nearly every step.
  // Set before connecting, so the socket has it from the start.
  mosquitto_int_option(link->client_, MOSQ_OPT_TCP_NODELAY, 1);
  // Set before the network thread starts, so that no event goes unheard.
  mosquitto_connect_v5_callback_set(link->client_, &Callbacks::connected);
  mosquitto_disconnect_v5_callback_set(link->client_, &Callbacks::disconnected);
  mosquitto_publish_v5_callback_set(link->client_, &Callbacks::acknowledged);
  mosquitto_subscribe_v5_callback_set(link->client_, &Callbacks::subscribed);
  mosquitto_message_v5_callback_set(link->client_, &Callbacks::received);
  // Without a user name the client connects anonymously, and a password on its own is ignored.
  if (!settings.username.empty() &&
      mosquitto_username_pw_set(link->client_, settings.username.c_str(),
                                settings.password.empty() ? nullptr : settings.password.c_str()) != MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::refused, "the broker user name is refused"));
  // The will is an empty retained message, which makes the broker delete what it retains on that
  // topic if this client vanishes. It travels in the connection request, so it has to be set
  // first.
  if (!clearOnLoss.empty() &&
      mosquitto_will_set_v5(link->client_, clearOnLoss.c_str(), 0, nullptr, 1, true, nullptr) != MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::unavailable, "cannot set the broker client's will"));
  if (address.tls) {
    // A CA file of one's own replaces the system's certificates instead of adding to them. The
    // library wants a certificate and its key together; one without the other fails below.
    const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
    const char* certFile = settings.certFile.empty() ? nullptr : settings.certFile.c_str();
    const char* keyFile = settings.keyFile.empty() ? nullptr : settings.keyFile.c_str();
    if (mosquitto_tls_set(link->client_, caFile, caPath, certFile, keyFile, nullptr) != MOSQ_ERR_SUCCESS)
      return std::unexpected(failed(BrokerFailure::Case::refused, "the broker's TLS files cannot be used"));
  }
  // The broker sends nothing larger than the largest message a transfer has: a flood of large
  // messages costs this client nothing.
  mosquitto_property* connectProperties = nullptr;
  mosquitto_property_add_int32(&connectProperties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxBrokerPacket);
  // The TCP connection is made here (the probe found the port open); TLS and the MQTT handshake
  // go on in the network thread.
  const int connected =
      mosquitto_connect_bind_v5(link->client_, address.host.c_str(), address.port, 30, nullptr, connectProperties);
  mosquitto_property_free_all(&connectProperties);
  if (connected != MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::unavailable, "the broker cannot be reached"));
  if (mosquitto_loop_start(link->client_) != MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::unavailable, "cannot start the broker client"));
  // Tells the destructor that there is a thread to stop.
  link->looping_ = true;
  // Declared after `link`, so a failed return releases the mutex before the link's destructor
  // locks it.
  std::unique_lock lock(link->mutex_);
  if (!link->changed_.wait_for(lock, timeout, [&] { return link->connectResult_.has_value(); }))
    return std::unexpected(failed(BrokerFailure::Case::timedOut, "the broker did not answer in time"));
  if (*link->connectResult_ != 0)
    return std::unexpected(failed(*link->connectResult_ > 0 ? BrokerFailure::Case::refused : BrokerFailure::Case::unavailable,
                                  "the broker refused the connection"));
  lock.unlock();
  return link;
}

BrokerLink::~BrokerLink() {
  if (client_) {
    bool connected = false;
    {
      // Held only for this read: the callbacks take the same mutex, and stopping the thread while
      // holding it could deadlock.
      std::lock_guard lock(mutex_);
      connected = connectResult_ == 0 && !down_;
    }
    // Reason 0 is a normal disconnection, on which the broker discards the will. A retained
    // message that should go must be removed with clear() before this.
    mosquitto_disconnect_v5(client_, 0, nullptr);
    // A connected client's network thread ends by itself once the disconnection is out, and
    // cancelling it could leave one of the client's locks held. One that never connected, or lost
    // its connection, may be stuck in a TLS handshake or a reconnection to a host that does not
    // answer: that one is cancelled.
    if (looping_) mosquitto_loop_stop(client_, !connected);
    // Comes after the thread has stopped, since that thread uses the client.
    mosquitto_destroy(client_);
  }
}

// Waits until the broker acknowledges `mid`, the link goes down or the time is up.
std::expected<void, BrokerFailure> BrokerLink::awaitAck(int mid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, timeout, [&] {
    return down_ || std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
  });
  // Looked at before the other outcomes, so an acknowledgement that came just before the loss
  // still counts as success. It is removed because ids are 16 bits wide and come round again.
  if (auto it = std::find(acked_.begin(), acked_.end(), mid); it != acked_.end()) {
    acked_.erase(it);
    return {};
  }
  if (!done) return std::unexpected(failed(BrokerFailure::Case::timedOut, "the broker did not answer in time"));
  return std::unexpected(failed(BrokerFailure::Case::unavailable, "the broker connection is gone"));
}

// Sends with QoS 1 and returns once the broker has acknowledged, which does not mean that the
// other side has read it. An expiry of zero or less sends none, so the message does not expire.
std::expected<void, BrokerFailure> BrokerLink::publish(const std::string& topic, std::string_view payload, bool retain,
                                                       std::chrono::milliseconds expiry,
                                                       std::chrono::milliseconds timeout) {
  mosquitto_property* properties = nullptr;
  if (expiry.count() > 0) {
    // MQTT counts expiry in whole seconds; rounding up keeps a message from expiring early: 1500
    // ms become 2 s, 200 ms become 1 s.
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(expiry).count());
    mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<std::uint32_t>(seconds));
  }
  int mid = 0;
  const int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                      retain, properties);
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(failed(BrokerFailure::Case::unavailable, "the broker connection is gone"));
  return awaitAck(mid, timeout);
}

// Sends with QoS 0 and waits for nothing: the message may be lost, and the caller is not told.
void BrokerLink::post(const std::string& topic, std::string_view payload, bool retain) {
  (void)mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, retain,
                             nullptr);
}

// An empty retained message makes the broker drop the one it holds on this topic. Current
// subscribers receive it too; received() discards it unless they asked for empty ones.
std::expected<void, BrokerFailure> BrokerLink::clear(const std::string& topic, std::chrono::milliseconds timeout) {
  int mid = 0;
  if (mosquitto_publish_v5(client_, &mid, topic.c_str(), 0, nullptr, 1, true, nullptr) != MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::unavailable, "the broker connection is gone"));
  return awaitAck(mid, timeout);
}

std::expected<void, BrokerFailure> BrokerLink::subscribe(const std::string& filter, std::chrono::milliseconds timeout,
                                                         SubscribeOptions options) {
  if (options.keepEmpty) {
    // received() compares the stored text with the message's exact topic, so a wildcard filter
    // would never match.
    if (filter.find_first_of("+#") != std::string::npos)
      return std::unexpected(failed(BrokerFailure::Case::refused, "empty messages are kept only on one topic"));
    // Registered before subscribing, since an empty message may arrive as soon as the broker has
    // the subscription.
    std::lock_guard lock(mutex_);
    keepEmpty_.push_back(filter);
  }
  int mid = 0;
  // With no-local the broker does not send this client its own publications back.
  if (mosquitto_subscribe_v5(client_, &mid, filter.c_str(), 1, options.noLocal ? MQTT_SUB_OPT_NO_LOCAL : 0, nullptr) !=
      MOSQ_ERR_SUCCESS)
    return std::unexpected(failed(BrokerFailure::Case::unavailable, "the broker connection is gone"));
  return awaitAck(mid, timeout);
}

// Never waits, and hands messages out in order of arrival. An empty result means nothing is queued
// now, not that the link is lost; up() tells that. Messages queued before a loss can still be
// taken.
std::optional<BrokerMessage> BrokerLink::take() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  BrokerMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

bool BrokerLink::up() const {
  std::lock_guard lock(mutex_);
  return !down_;
}

}  // namespace platform::nexal::detail

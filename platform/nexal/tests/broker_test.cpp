// Transfers between two computers through a real Mosquitto broker (TLS, a port and a
// configuration of the test's own): two cores with stores and runtime folders of their own, what
// the broker sees, wrong codes, codes without an offer, and a broker that goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <mosquitto.h>

#include "Broker.h"
#include "Mosquitto.h"
#include "Rendezvous.h"
#include "Spake2.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "Transfer.h"
#include "platform/nexal/LocalNexal.h"

namespace platform::nexal {
namespace {

using namespace std::chrono_literals;

static_assert(testing::Mosquitto::kMaxPacketSize == detail::kBrokerPacketSetting,
              "the tests' brokers are set as the README asks");

template <class T>
std::expected<T, BridgeError> await(const std::function<void(Callback<T>)>& call) {
  auto promise = std::make_shared<std::promise<std::expected<T, BridgeError>>>();
  auto future = promise->get_future();
  call([promise](std::expected<T, BridgeError> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(60s) != std::future_status::ready) return std::unexpected(BridgeError::coreError("no answer"));
  return future.get();
}

std::string nameOf(const BridgeError& error) {
  const std::string& text = error.localizedDescription();
  const auto start = text.find(R"("Name":")");
  if (start == std::string::npos) return text;
  return text.substr(start + 8, text.find('"', start + 8) - start - 8);
}

std::size_t keyFiles() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("CORVANE_KEYCHAIN_DIR")))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

TEST(BrokerAddress, OnlyAHostAndAPortAndPlainTextOnlyOnLoopback) {
  using detail::BrokerAddress;
  const std::vector<std::pair<std::string, std::optional<BrokerAddress>>> cases{
      {"mqtts://broker.example.org", BrokerAddress{true, "broker.example.org", 8883}},
      {"mqtts://broker.example.org:9883/", BrokerAddress{true, "broker.example.org", 9883}},
      {"mqtt://127.0.0.1:1999", BrokerAddress{false, "127.0.0.1", 1999}},
      {"mqtt://localhost", BrokerAddress{false, "localhost", 1883}},
      {"mqtt://[::1]:2000", BrokerAddress{false, "::1", 2000}},
      {"mqtt://broker.example.org", std::nullopt},  // no TLS off this machine
      {"mqtts://user:secret@broker.example.org", std::nullopt},
      {"mqtts://user@broker.example.org", std::nullopt},
      {"mqtts://broker.example.org/topic", std::nullopt},
      {"mqtts://broker.example.org:0", std::nullopt},
      {"mqtts://broker.example.org:70000", std::nullopt},
      {"mqtts://:8883", std::nullopt},
      {"https://broker.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    auto parsed = detail::parseRendezvousUrl(url);
    EXPECT_EQ(parsed.has_value(), expected.has_value()) << url;
    if (parsed && expected) {
      EXPECT_EQ(*parsed, *expected) << url;
    }
  }
}

TEST(BrokerSettings, OnlyAPrivateFileOfTheUsers) {
  testing::TempDir temp;
  const auto file = temp.path() / "rendezvous-broker.json";
  std::ofstream(file) << R"({"username":"u","password":"p","caFile":"/ca.pem"})";
  ::chmod(file.c_str(), 0600);
  auto read = detail::readBrokerSettings(file, false);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->username, "u");
  EXPECT_EQ(read->password, "p");
  EXPECT_EQ(read->caFile, "/ca.pem");
  ::chmod(file.c_str(), 0640);
  EXPECT_FALSE(detail::readBrokerSettings(file, false));
  ::chmod(file.c_str(), 0600);
  std::filesystem::create_symlink(file, temp.path() / "link.json");
  EXPECT_FALSE(detail::readBrokerSettings(temp.path() / "link.json", false));
  std::ofstream(file) << R"({"username":7})";
  EXPECT_FALSE(detail::readBrokerSettings(file, false));
  if (::getuid() != 0) {
    EXPECT_FALSE(detail::readBrokerSettings(file, true));  // not root's
  }
}

class BrokerTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
    ASSERT_TRUE(broker.start());
    std::ofstream(settings) << R"({"caFile":")" << broker.caFile().string() << R"("})";
    ::chmod(settings.c_str(), 0600);
    exporter = make(temp.path() / "a" / "store.db", temp.path() / "a" / "run");
    importer = make(temp.path() / "b" / "store.db", temp.path() / "b" / "run");
  }
  void TearDown() override {
    LocalNexal::shutdown(temp.path() / "a" / "store.db");
    LocalNexal::shutdown(temp.path() / "b" / "store.db");
  }

  std::shared_ptr<Nexal> make(const std::filesystem::path& store, const std::filesystem::path& runtime) {
    return LocalNexal::make(options(store, runtime));
  }
  LocalNexalOptions options(const std::filesystem::path& store, const std::filesystem::path& runtime) {
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    LocalNexalOptions options;
    options.storePath = store;
    options.runtimeDir = runtime;
    options.transferTimeout = transferTimeout;
    options.rendezvousUrl = broker.url();
    options.brokerSettingsFile = settings;
    // The rendezvous grace is left as it ships: the import takes the mailbox's offers once they
    // have settled, and a shorter grace than the settling pause cuts them off on a busy machine.
    options.rendezvousReplyWait = replyWait;
    options.authenticationPrompt = [](AuthenticationPrompt, std::function<void(bool)> completion) { completion(true); };
    options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
    options.log = [this](LogType, const std::string& line) {
      {
        std::lock_guard lock(mutex);
        logs.push_back(line);
      }
      if (onLog) onLog(line);
    };
    return options;
  }

  // Makes the importer again, with the fixture's settings as they are now.
  void remakeImporter() {
    LocalNexal::shutdown(temp.path() / "b" / "store.db");
    importer = make(temp.path() / "b" / "store.db", temp.path() / "b" / "run");
  }

  Profile registerAt(const std::shared_ptr<Nexal>& core, const std::string& query) {
    auto response = await<HandleUrlResponse>([&](auto callback) {
      core->handleURL("corvane://register?" + query, TrustedSource::trustedSource, std::move(callback));
    });
    EXPECT_TRUE(response);
    return response ? std::get<HandleUrlResponse::Registration>(response->urlResponse).profile : Profile{};
  }

  struct Export {
    std::string code;
    std::shared_future<std::expected<void, BridgeError>> done;
  };
  Export startExport(const std::vector<std::string>& handles) {
    auto code = std::make_shared<std::promise<std::string>>();
    auto codeSet = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::promise<std::expected<void, BridgeError>>>();
    Export started{"", result->get_future().share()};
    auto copy = exporter->copy(ExportProgressHandler([code, codeSet](CoreExportStatus status) {
      if (status.kind == CoreExportStatus::Case::started && !codeSet->exchange(true)) code->set_value(status.text);
    }));
    copy->exportProfiles(handles, "", [result, code, codeSet](std::expected<void, BridgeError> answer) {
      if (!codeSet->exchange(true)) code->set_value("");
      result->set_value(std::move(answer));
    });
    started.code = code->get_future().get();
    return started;
  }
  std::expected<std::vector<Profile>, BridgeError> importCode(const std::string& code,
                                                              std::function<void(CoreImportStatus)> onStatus = {}) {
    auto copy = importer->copy(ImportProgressHandler([onStatus](CoreImportStatus status) {
      if (onStatus) onStatus(status);
    }));
    return await<std::vector<Profile>>([&](auto callback) { copy->importProfiles(code, "", std::move(callback)); });
  }
  std::vector<Profile> importerProfiles() {
    return await<std::vector<Profile>>([&](auto callback) { importer->getProfiles(std::move(callback)); })
        .value_or(std::vector<Profile>{});
  }
  // Every message the broker carries under the transfers' root, recorded by a client of the test.
  std::unique_ptr<detail::BrokerLink> spy() {
    detail::BrokerSettings trust;
    trust.caFile = broker.caFile().string();
    auto link = detail::BrokerLink::connect(*detail::parseRendezvousUrl(broker.url()), trust, 5s);
    EXPECT_TRUE(link);
    if (!link) return nullptr;
    EXPECT_TRUE((*link)->subscribe("corvane/#", 5s));
    return std::move(*link);
  }
  static std::vector<detail::BrokerMessage> drain(detail::BrokerLink& link) {
    std::vector<detail::BrokerMessage> out;
    while (auto message = link.take()) out.push_back(std::move(*message));
    return out;
  }

  testing::TempDir temp;
  testing::Mosquitto broker{temp.path() / "broker"};
  std::filesystem::path settings = temp.path() / "broker-settings.json";
  std::chrono::milliseconds transferTimeout = 20s;
  std::chrono::milliseconds replyWait = 5s;
  std::shared_ptr<Nexal> exporter;
  std::shared_ptr<Nexal> importer;
  std::mutex mutex;
  std::vector<std::string> logs;
  // Called with each line either core logs, on the thread that logs it.
  std::function<void(const std::string&)> onLog;
};

TEST_F(BrokerTransferTest, MovesTwoProfilesAndLeavesNothingBehind) {
  const Profile me = registerAt(exporter, "token=t1&handle=me&name=Me");
  const Profile you = registerAt(exporter, "token=t2&handle=you&name=You");
  auto started = startExport({"me", "you"});
  ASSERT_EQ(started.code.size(), 9u);
  // The importer acknowledges as soon as the profiles are stored, before it reports them: an
  // importer that dies while it reports has still told the exporter.
  bool acknowledgedFirst = false;
  auto imported = importCode(started.code, [&](CoreImportStatus status) {
    if (status.kind == CoreImportStatus::Case::manifestReceived)
      acknowledgedFirst = started.done.wait_for(5s) == std::future_status::ready;
  });
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  EXPECT_TRUE(acknowledgedFirst);
  auto exported = started.done.get();
  ASSERT_TRUE(exported) << exported.error().localizedDescription();
  ASSERT_EQ(imported->size(), 2u);
  for (const auto& original : {me, you}) {
    auto copy = std::find_if(imported->begin(), imported->end(), [&](const Profile& p) { return p.handle == original.handle; });
    ASSERT_NE(copy, imported->end());
    EXPECT_EQ(copy->rootFingerprint, original.rootFingerprint);
    ASSERT_EQ(copy->chain.size(), original.chain.size() + 1);
    EXPECT_TRUE(std::equal(original.chain.begin(), original.chain.end(), copy->chain.begin() + 1));
  }
  EXPECT_EQ(importerProfiles().size(), 2u);
  auto signedIn = await<HandleUrlResponse>([&](auto callback) {
    importer->handleURL("corvane://self-issue?nonce=n1&handle=me&redirect_uri=https%3A%2F%2Fs.example%2Fcb",
                        TrustedSource::trustedSource, std::move(callback));
  });
  EXPECT_TRUE(signedIn);

  // Each side cleared its retained messages: a newcomer finds none (they arrive right after the
  // subscription when there are any).
  auto late = spy();
  ASSERT_TRUE(late);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(drain(*late).empty());
  std::lock_guard lock(mutex);
  for (const auto& line : logs) EXPECT_EQ(line.find(started.code), std::string::npos) << line;
}

// Someone who recorded every topic and payload and knows the code, but took no part in the
// exchange, opens nothing: neither with keys derived from the code alone nor with an exchange
// of their own against the recorded share.
TEST_F(BrokerTransferTest, TheBrokersBytesWithTheRightCodeOpenNothing) {
  registerAt(exporter, "token=t1&handle=secret-handle&name=Secret");
  auto recorder = spy();
  ASSERT_TRUE(recorder);
  auto started = startExport({"secret-handle"});
  ASSERT_TRUE(importCode(started.code));
  ASSERT_TRUE(started.done.get());
  std::this_thread::sleep_for(100ms);
  const auto seen = drain(*recorder);
  ASSERT_GE(seen.size(), 6u);  // offer, hello, reply, request, endorsement, ack

  const std::string mailbox = started.code.substr(0, 3);
  const std::string secret = started.code.substr(3);
  std::string share;
  std::string base;
  for (const auto& message : seen) {
    EXPECT_EQ(message.topic.find(secret), std::string::npos) << message.topic;
    EXPECT_TRUE(message.topic.starts_with("corvane/rendezvous/v1/" + mailbox + "/")) << message.topic;
    EXPECT_EQ(message.payload.find("secret-handle"), std::string::npos) << message.topic;
    EXPECT_EQ(message.payload.find("BEGIN CERTIFICATE"), std::string::npos) << message.topic;
    if (message.topic.ends_with("/offer")) {
      share = message.payload;
      base = message.topic.substr(0, message.topic.size() - 6);
    }
  }
  ASSERT_EQ(share.size(), 65u);
  const std::string session = base.substr(base.rfind('/') + 1);
  const auto w = detail::spakePasswordScalar(secret, "corvane transfer\n" + mailbox + "\n" + session);
  auto own = detail::Spake2::start(detail::Spake2::Role::b, w, "corvane exporter", "corvane importer", base);
  ASSERT_TRUE(own);
  auto guessed = own->finish({reinterpret_cast<const std::uint8_t*>(share.data()), share.size()});
  ASSERT_TRUE(guessed);
  std::size_t sealed = 0;
  for (const auto& message : seen) {
    const auto leaf = message.topic.substr(message.topic.rfind('/') + 1);
    if (leaf == "offer" || leaf == "hello") continue;
    std::string_view payload = message.payload;
    if (leaf == "reply") payload.remove_prefix(32);
    const std::string aad = message.topic.substr(0, message.topic.rfind('/'));
    const std::string role = leaf == "reply" ? "offer" : leaf;
    ++sealed;
    EXPECT_FALSE(detail::unsealWith(detail::transferKey(guessed->ke, role), aad, payload)) << message.topic;
    for (auto file : {detail::SpoolFile::offer, detail::SpoolFile::request, detail::SpoolFile::endorsement, detail::SpoolFile::ack})
      EXPECT_FALSE(detail::unseal(started.code, file, payload)) << message.topic;
  }
  EXPECT_EQ(sealed, 4u);
}

// Each wrong code is answered once the importer's reply wait is up: a refusal counts only then.
TEST_F(BrokerTransferTest, ThreeWrongCodesEndTheOffer) {
  replyWait = 2s;
  remakeImporter();
  registerAt(exporter, "token=t1&handle=me");
  const std::size_t keysBefore = keyFiles();
  auto started = startExport({"me"});
  std::string wrong = started.code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    wrong[8] = wrong[8] == 'A' ? 'B' : 'A';
    wrong[7] = static_cast<char>('C' + attempt);
    auto refused = importCode(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(nameOf(refused.error()), "unknownToken");
  }
  auto ended = started.done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(nameOf(ended.error()), "tooManyAttempts");
  // The offer is withdrawn: the right code finds nothing now.
  auto late = importCode(started.code);
  ASSERT_FALSE(late);
  EXPECT_EQ(nameOf(late.error()), "unknownToken");
  EXPECT_TRUE(importerProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);
}

TEST_F(BrokerTransferTest, ACodeWithoutAnOfferFailsAfterTheGracePeriod) {
  const auto began = std::chrono::steady_clock::now();
  auto missing = importCode("QQQ123456");
  ASSERT_FALSE(missing);
  EXPECT_EQ(nameOf(missing.error()), "unknownToken");
  // Far sooner than the transfer's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, transferTimeout / 2);
}

TEST_F(BrokerTransferTest, ABrokerStoppedMidTransferEndsBothSidesWithNothingKept) {
  registerAt(exporter, "token=t1&handle=me");
  const std::size_t keysBefore = keyFiles();
  auto started = startExport({"me"});
  // The importer holds the offer and the agreed key; its key requests have not gone out yet.
  auto imported = importCode(started.code, [&](CoreImportStatus status) {
    if (status.kind == CoreImportStatus::Case::started) broker.stop();
  });
  ASSERT_FALSE(imported);
  EXPECT_EQ(nameOf(imported.error()), "serviceUnavailable");
  auto exported = started.done.get();
  ASSERT_FALSE(exported);
  EXPECT_EQ(nameOf(exported.error()), "serviceUnavailable");
  EXPECT_TRUE(importerProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);
  // Back up (no persistence): nothing of the transfer is retained.
  ASSERT_TRUE(broker.start());
  auto late = spy();
  ASSERT_TRUE(late);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(drain(*late).empty());
}

TEST_F(BrokerTransferTest, UnreachableOrUntrustedBrokersAreUnavailable) {
  registerAt(exporter, "token=t1&handle=me");
  const int port = broker.port();
  broker.stop();
  // Nothing listens on the port: refused at once.
  auto down = await<void>([&](auto callback) { exporter->exportProfiles({"me"}, "", std::move(callback)); });
  ASSERT_FALSE(down);
  EXPECT_EQ(nameOf(down.error()), "serviceUnavailable");
  auto downImport = importCode("QQQ123456");
  ASSERT_FALSE(downImport);
  EXPECT_EQ(nameOf(downImport.error()), "serviceUnavailable");
  ASSERT_TRUE(broker.start());
  ASSERT_EQ(broker.port(), port);
  // The broker's certificate is not trusted without the settings file's anchor.
  ::chmod(settings.c_str(), 0644);
  auto untrusted = await<void>([&](auto callback) { exporter->exportProfiles({"me"}, "", std::move(callback)); });
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(nameOf(untrusted.error()), "serviceUnavailable");
}


// Both sides end within seconds of the other's failure: the side that fails tells the other.
TEST_F(BrokerTransferTest, ASideThatFailsEndsTheOtherWithinSeconds) {
  struct Case {
    const char* handle;
    bool importerCancels;
  };
  for (const Case& row : {Case{"first", true}, Case{"second", false}}) {
    SCOPED_TRACE(row.handle);
    registerAt(exporter, std::string("token=") + row.handle + "&handle=" + row.handle);
    auto started = startExport({row.handle});
    const auto began = std::chrono::steady_clock::now();
    // The importer holds the offer and the agreed key; the exporter waits for its key requests.
    auto imported = importCode(started.code, [&](CoreImportStatus status) {
      if (status.kind == CoreImportStatus::Case::started) (row.importerCancels ? importer : exporter)->cancel([](auto) {});
    });
    auto exported = started.done.get();
    ASSERT_FALSE(imported);
    ASSERT_FALSE(exported);
    EXPECT_EQ(nameOf(row.importerCancels ? exported.error() : imported.error()), "peerAborted");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(importerProfiles().empty());
  }
}

// ---- Someone else with access to the broker: a client of the test's that takes no part in the
// transfer, reads what it likes and publishes what it likes on the transfer's topics.

class BrokerAttackTest : public BrokerTransferTest {
 protected:
  void SetUp() override {
    BrokerTransferTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    attacker = client();
    ASSERT_TRUE(attacker);
  }
  void TearDown() override {
    responders.clear();
    BrokerTransferTest::TearDown();
  }

  std::unique_ptr<detail::BrokerLink> client(const std::string& filter = {}) {
    detail::BrokerSettings trust;
    trust.caFile = broker.caFile().string();
    auto link = detail::BrokerLink::connect(*detail::parseRendezvousUrl(broker.url()), trust, 5s);
    EXPECT_TRUE(link);
    if (!link) return nullptr;
    if (!filter.empty()) {
      EXPECT_TRUE((*link)->subscribe(filter, 5s));
    }
    return std::move(*link);
  }
  // QoS 1; no message expiry unless one is given.
  void plant(const std::string& topic, std::string_view payload, bool retain = true, std::chrono::seconds expiry = 0s) {
    EXPECT_TRUE(attacker->publish(topic, payload, retain, expiry, 5s)) << topic;
  }
  // The first message `wanted` takes within five seconds.
  static std::optional<detail::BrokerMessage> next(detail::BrokerLink& link,
                                                   const std::function<bool(const detail::BrokerMessage&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto message = link.take()) {
        if (wanted(*message)) return message;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // The offer of a running export: its topic without "/offer" and its share.
  std::pair<std::string, std::string> offerOf(const std::string& code) {
    auto reader = client("corvane/rendezvous/v1/" + code.substr(0, 3) + "/+/offer");
    auto offer = reader ? next(*reader, [](const detail::BrokerMessage& message) { return message.payload.size() == 65; })
                        : std::nullopt;
    EXPECT_TRUE(offer);
    if (!offer) return {};
    return {offer->topic.substr(0, offer->topic.size() - 6), offer->payload};
  }
  // A share of the curve that belongs to no transfer.
  static std::string point() {
    detail::Bytes w(31, 0);
    w.push_back(7);
    auto side = detail::Spake2::start(detail::Spake2::Role::a, w, "someone", "else");
    return side ? std::string(side->share().begin(), side->share().end()) : std::string();
  }
  // Calls `act` with every message of `filter`, on a thread and a connection of its own, until
  // the test ends.
  void answer(const std::string& filter, std::function<void(detail::BrokerLink&, const detail::BrokerMessage&)> act) {
    std::shared_ptr<detail::BrokerLink> link = client(filter);
    ASSERT_TRUE(link);
    responders.emplace_back([link, act = std::move(act)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        while (auto message = link->take()) act(*link, *message);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  static std::string attemptOf(const std::string& topic) { return topic.substr(0, topic.rfind('/')); }
  static std::string leafOf(const std::string& topic) { return topic.substr(topic.rfind('/') + 1); }

  std::unique_ptr<detail::BrokerLink> attacker;
  std::vector<std::jthread> responders;
};

// Offers in a code's mailbox that are not the code's, without a real one: the import ends without
// waiting out its time-out. A flood of more offers than an import answers says so at once; offers
// without an expiry, or with one longer than any transfer's, are no exporter's and end it at once:
// no hello goes to any of them. Replies that do not open, or refusals (anyone can send one), end
// nothing before the offer's reply wait is up; then a refusal counts as a wrong code, and garbage
// as no answer.
TEST_F(BrokerAttackTest, OffersThatAreNotTheCodesEndTheImportAtOnce) {
  replyWait = 1500ms;
  remakeImporter();
  struct Case {
    const char* what;
    std::string code;
    int offers;
    std::chrono::seconds expiry;
    std::string reply;  // what a hello gets, when anything
    const char* name;
    const char* logged;  // how the import said it ended
  };
  const std::vector<Case> cases{
      {"a flood", "QQA123456", 33, 15s, "", "serviceUnavailable", "import: 33 offers wait"},
      {"no expiry", "QQB123456", 1, 0s, "", "unknownToken", "import: no export is waiting"},
      // The broker counts an expiry down while the offer waits: a minute beyond the hour stays beyond it.
      {"an expiry beyond an hour", "QQC123456", 1, 3660s, "", "unknownToken", "import: no export is waiting"},
      {"garbage replies", "QQD123456", 1, 15s, std::string(200, 'g'), "connectionTimeout", "import: a reply that does not open"},
      {"refusals", "QQE123456", 1, 15s, std::string(1, '\0'), "unknownToken", "import: the code opens none"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string mailbox = "corvane/rendezvous/v1/" + row.code.substr(0, 3);
    // Every hello the import sends is seen here (its clear at the end, an empty message, is none).
    auto hellos = std::make_shared<std::atomic<int>>(0);
    answer(mailbox + "/+/+/hello", [hellos, reply = row.reply](detail::BrokerLink& link, const detail::BrokerMessage& hello) {
      if (hello.payload.empty()) return;
      if (!reply.empty()) link.post(attemptOf(hello.topic) + "/reply", reply);
      ++*hellos;
    });
    for (int i = 0; i < row.offers; ++i) plant(mailbox + "/planted" + std::to_string(i) + "/offer", point(), true, row.expiry);
    {
      std::lock_guard lock(mutex);
      logs.clear();
    }
    const auto began = std::chrono::steady_clock::now();
    auto imported = importCode(row.code);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(imported);
    EXPECT_EQ(nameOf(imported.error()), row.name);
    // A hello would have reached the watcher before the import's reply wait ran out.
    EXPECT_EQ(*hellos, row.reply.empty() ? 0 : 1);
    if (!row.reply.empty()) {
      EXPECT_GE(took, replyWait);
    }
    EXPECT_LT(took, transferTimeout / 2);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.find(row.logged) != std::string::npos; }));
  }
}

// Hellos that are no guess at the code (too short, or no share of the curve) cost the offer
// nothing: after more of them than the wrong codes it allows, the real importer still meets it.
TEST_F(BrokerAttackTest, MalformedHellosDoNotCountAsWrongCodes) {
  registerAt(exporter, "token=t1&handle=me");
  auto started = startExport({"me"});
  const auto [base, share] = offerOf(started.code);
  ASSERT_FALSE(base.empty());
  for (int i = 0; i < 3; ++i) plant(base + "/byte" + std::to_string(i) + "/hello", "x", false);
  plant(base + "/nopoint/hello", std::string(97, '\x04'), false);
  auto imported = importCode(started.code);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  ASSERT_TRUE(started.done.get());
}

// Three well-formed wrong guesses withdraw the offer. An importer whose hello waits behind the
// third learns it at once, and so does one that comes later.
TEST_F(BrokerAttackTest, ThreeWrongGuessesWithdrawTheOfferForEveryImporter) {
  // The queued importer has its hello refused: it counts once its reply wait is up.
  replyWait = 2s;
  remakeImporter();
  // After the second guess the exporter waits until the real importer's hello is out, so that it
  // is queued behind the third.
  struct Hold {
    std::mutex mutex;
    detail::BrokerLink* hellos = nullptr;
  };
  auto hold = std::make_shared<Hold>();
  onLog = [hold](const std::string& line) {
    if (line.find("(2 of 3)") == std::string::npos) return;
    std::lock_guard lock(hold->mutex);
    if (!hold->hellos) return;
    (void)next(*hold->hellos, [](const detail::BrokerMessage& hello) {
      return hello.payload.size() == 97 && hello.topic.find("/guess") == std::string::npos;
    });
  };
  registerAt(exporter, "token=t1&handle=me");
  auto started = startExport({"me"});
  const auto [base, share] = offerOf(started.code);
  ASSERT_FALSE(base.empty());
  auto hellos = client(base + "/+/hello");
  ASSERT_TRUE(hellos);
  {
    std::lock_guard lock(hold->mutex);
    hold->hellos = hellos.get();
  }
  for (int i = 0; i < 3; ++i) plant(base + "/guess" + std::to_string(i) + "/hello", point() + std::string(32, 'm'), false);

  const auto began = std::chrono::steady_clock::now();
  auto queued = importCode(started.code);
  ASSERT_FALSE(queued);
  EXPECT_EQ(nameOf(queued.error()), "unknownToken");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto ended = started.done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(nameOf(ended.error()), "tooManyAttempts");
  const auto lateBegan = std::chrono::steady_clock::now();
  auto late = importCode(started.code);
  ASSERT_FALSE(late);
  EXPECT_EQ(nameOf(late.error()), "unknownToken");
  EXPECT_LT(std::chrono::steady_clock::now() - lateBegan, 5s);
  std::lock_guard lock(hold->mutex);
  hold->hellos = nullptr;
}

// A forged key request and a forged endorsement, each on the real attempt's topic ahead of the
// real one: they open under no key, are dropped, and the transfer goes on.
TEST_F(BrokerAttackTest, ForgedMessagesAreDroppedAndTheTransferCompletes) {
  registerAt(exporter, "token=t1&handle=me");
  auto started = startExport({"me"});
  const auto [base, share] = offerOf(started.code);
  ASSERT_FALSE(base.empty());
  const std::string forged = std::string("CVRZ\x01", 5) + std::string(64, 'f');
  auto forgeries = std::make_shared<std::atomic<int>>(0);
  answer(base + "/#", [forged, forgeries](detail::BrokerLink& link, const detail::BrokerMessage& message) {
    const std::string leaf = leafOf(message.topic);
    if (leaf == "hello" && message.payload.size() == 97) {
      // Retained, so the exporter finds it the moment it subscribes to the attempt.
      if (link.publish(attemptOf(message.topic) + "/request", forged, true, 0s, 5s)) ++*forgeries;
    } else if (leaf == "request" && message.payload != forged) {
      if (link.publish(attemptOf(message.topic) + "/endorsement", forged, false, 0s, 5s)) ++*forgeries;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  auto imported = importCode(started.code);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  ASSERT_TRUE(started.done.get());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(*forgeries, 2);
}

// Someone else's message on a waiting export's offer topic takes the offer down: a forged
// withdrawn mark, or an empty retained message that erases the offer. The exporter ends at once
// instead of showing its code until its time-out. Once it has its importer, that topic no longer
// matters to it.
TEST_F(BrokerAttackTest, AnOfferTakenDownEndsItsExporterAtOnce) {
  struct Case {
    const char* handle;
    std::string planted;
    bool afterTheMeeting;
  };
  const std::vector<Case> cases{
      {"withdrawn", "withdrawn", false},
      {"erased", "", false},
      {"met", "withdrawn", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.handle);
    registerAt(exporter, std::string("token=") + row.handle + "&handle=" + row.handle);
    auto started = startExport({row.handle});
    const auto [base, share] = offerOf(started.code);
    ASSERT_FALSE(base.empty());
    const auto began = std::chrono::steady_clock::now();
    if (!row.afterTheMeeting) {
      plant(base + "/offer", row.planted);
      ASSERT_EQ(started.done.wait_for(10s), std::future_status::ready);
      auto ended = started.done.get();
      ASSERT_FALSE(ended);
      EXPECT_EQ(nameOf(ended.error()), "offerTakenDown");
      EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
      continue;
    }
    // The importer holds the offer; the exporter waits for its key requests, which wait for the
    // forged mark to be with the broker.
    auto imported = importCode(started.code, [&](CoreImportStatus status) {
      if (status.kind == CoreImportStatus::Case::started) plant(base + "/offer", row.planted);
    });
    ASSERT_TRUE(imported) << imported.error().localizedDescription();
    ASSERT_TRUE(started.done.get());
  }
}

// A client of someone else's that speaks the older protocol (MQTT 3.1.1): the broker cannot tell
// it the largest packet it takes, so libmosquitto sends whatever it is given.
class OldProtocolClient {
 public:
  explicit OldProtocolClient(const testing::Mosquitto& broker) {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_) return;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(client_, [](mosquitto*, void* self, int result, int, const mosquitto_property*) {
      static_cast<OldProtocolClient*>(self)->changed(result == 0 ? State::up : State::lost);
    });
    // Once the broker has ended the connection, the network thread does not connect again.
    mosquitto_disconnect_v5_callback_set(client_, [](mosquitto* client, void* self, int, const mosquitto_property*) {
      mosquitto_disconnect_v5(client, 0, nullptr);
      static_cast<OldProtocolClient*>(self)->changed(State::lost);
    });
    if (mosquitto_tls_set(client_, broker.caFile().c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect_bind_v5(client_, broker.host().c_str(), broker.port(), 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      return;
    looping_ = true;
  }
  ~OldProtocolClient() {
    if (!client_) return;
    mosquitto_disconnect_v5(client_, 0, nullptr);
    if (looping_) mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  OldProtocolClient(const OldProtocolClient&) = delete;
  OldProtocolClient& operator=(const OldProtocolClient&) = delete;

  // Whether it is connected within five seconds.
  bool connected() { return waitFor(State::up); }
  // QoS 1, sent without waiting for the broker's acknowledgement.
  bool publishRetained(const std::string& topic, const std::string& payload) {
    return mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
                                nullptr) == MOSQ_ERR_SUCCESS;
  }
  // Whether the broker ends its connection within ten seconds.
  bool dropped() { return waitFor(State::lost, 10s); }

 private:
  enum class State { connecting, up, lost };
  void changed(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    wake_.notify_all();
  }
  bool waitFor(State state, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] { return state_ == state; });
  }

  mosquitto* client_ = nullptr;
  bool looping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = State::connecting;
};

// With the packet limit the README asks of the broker, on the offer's topic of a waiting export,
// from a client of the older protocol: the largest packet the broker takes reaches the exporter,
// whose export ends at once (the offer is taken down, and it says so instead of showing its code
// until its time-out); one byte more is refused (the broker ends its sender's connection), the
// offer stays and the transfer completes. The largest offer an export makes (4 MiB sealed) still
// goes through. (A broker without the limit keeps a large message in the offer's place and sends
// it to neither side: the importer finds no offer and the exporter waits out its time-out.) The
// meetings run the transfer's own protocol around an offer of the row's size.
TEST_F(BrokerAttackTest, TheBrokersPacketLimitLetsThroughOnlyWhatTheClientsTake) {
  constexpr std::size_t kSealing = 4 + 1 + 12 + 16;  // the sealed layout's header and tag
  constexpr std::size_t kConfirmation = 32;          // before the sealed offer in the reply
  // The largest whole packet the tests' broker takes, found against Mosquitto 2.0.11: it refuses a
  // packet whose remaining length + 1 is larger than its max_packet_size, so the remaining length
  // is at most the setting - 1, and the fixed header adds 5 bytes (its type and four of length).
  // Forwarded to a client of the transfer, such a message grows by one byte (the empty property
  // length of an MQTT 5 PUBLISH), still well within what the clients take.
  constexpr std::size_t kLargestPacket = 4'258'820;
  static_assert(kLargestPacket == testing::Mosquitto::kMaxPacketSize + 4);
  static_assert(kLargestPacket + 1 < detail::kMaxBrokerPacket);
  struct Case {
    const char* what;
    std::size_t offer;
    std::size_t planted;  // the whole packet of a retained message on the offer's topic, when not 0
    bool takenDown;       // whether it ends the export
  };
  const std::vector<Case> cases{
      {"the largest packet the broker takes", 2000, kLargestPacket, true},
      {"one byte larger", 2000, kLargestPacket + 1, false},
      {"the largest offer", detail::kMaxSpoolFile - kSealing, 0, false},
  };
  const std::string endorsements = R"({"version":1,"endorsements":[]})";
  const std::string request = R"({"version":1,"requests":[]})";
  {
    // One byte more than the largest and the export is refused before it shows a code.
    detail::Engine exporting(temp.path() / "meet-a.db");
    EXPECT_FALSE(detail::offerThroughBroker(options(temp.path() / "meet.db", temp.path() / "meet-run"), exporting,
                                            std::string(detail::kMaxSpoolFile - kSealing + 1, 'o')));
  }
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    auto recorder = spy();
    ASSERT_TRUE(recorder);
    detail::Engine exporting(temp.path() / "meet-a.db");
    detail::Engine importing(temp.path() / "meet-b.db");
    const detail::Config config = options(temp.path() / "meet.db", temp.path() / "meet-run");
    const std::string offer(row.offer, 'o');
    auto meeting = detail::offerThroughBroker(config, exporting, offer);
    ASSERT_TRUE(meeting) << meeting.error().localizedDescription();
    const std::string code = (*meeting)->code();
    if (row.planted > 0) {
      const auto [base, share] = offerOf(code);
      ASSERT_FALSE(base.empty());
      const std::string topic = base + "/offer";
      const std::size_t refusedBefore = broker.logged("disconnected due to oversize packet");
      OldProtocolClient someoneElse(broker);
      ASSERT_TRUE(someoneElse.connected());
      // An MQTT 3.1.1 PUBLISH at QoS 1: the fixed header (5 bytes at this size), the topic with its
      // length, the packet id and the payload; no properties.
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(someoneElse.publishRetained(topic, std::string(row.planted - 5 - 2 - topic.size() - 2, 'p')));
      if (row.takenDown) {
        auto ended = (*meeting)->awaitRequest();
        ASSERT_FALSE(ended);
        EXPECT_EQ(nameOf(ended.error()), "offerTakenDown");
        EXPECT_LT(std::chrono::steady_clock::now() - began, transferTimeout / 2);
        EXPECT_EQ(broker.logged("disconnected due to oversize packet"), refusedBefore);
        EXPECT_EQ(broker.logged("Dropping too large outgoing PUBLISH"), 0u);
        continue;
      }
      EXPECT_TRUE(someoneElse.dropped());
      for (int i = 0; i < 500 && broker.logged("disconnected due to oversize packet") == refusedBefore; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(broker.logged("disconnected due to oversize packet"), refusedBefore + 1);
    }
    // The exporter's side on a thread of its own: the request in, the endorsements out, the
    // acknowledgement in.
    auto exported = std::async(std::launch::async, [&]() -> std::expected<std::string, BridgeError> {
      auto got = (*meeting)->awaitRequest();
      if (!got) return std::unexpected(got.error());
      if (auto sent = (*meeting)->sendEndorsements(endorsements); !sent) return std::unexpected(sent.error());
      if (auto acknowledged = (*meeting)->awaitAck(); !acknowledged) return std::unexpected(acknowledged.error());
      return std::move(*got);
    });
    auto imported = detail::openBrokerOffer(config, importing, code);
    ASSERT_TRUE(imported) << imported.error().localizedDescription();
    EXPECT_TRUE((*imported)->offer() == offer) << (*imported)->offer().size();
    ASSERT_TRUE((*imported)->sendRequest(request));
    auto endorsed = (*imported)->awaitEndorsements();
    ASSERT_TRUE(endorsed) << endorsed.error().localizedDescription();
    EXPECT_EQ(*endorsed, endorsements);
    (*imported)->sendAck(R"({"version":1})");
    auto answered = exported.get();
    ASSERT_TRUE(answered) << answered.error().localizedDescription();
    EXPECT_EQ(*answered, request);

    // What the broker carried: the offer, sealed, in the reply (4 MiB for the largest), and no
    // planted message on the offer's topic. The recorder's copy of the reply may still be on its
    // way when the transfer has ended.
    std::size_t reply = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; reply == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
      for (const auto& message : drain(*recorder)) {
        if (message.topic.ends_with("/reply")) reply = std::max(reply, message.payload.size());
        if (message.topic.ends_with("/offer")) {
          EXPECT_LE(message.payload.size(), 65u) << message.topic;
        }
      }
    }
    EXPECT_EQ(reply, kConfirmation + row.offer + kSealing);
  }
}

// ---- nexalctl on two "computers": HOME, data, keychain and runtime folders of their own each,
// optionally in a network namespace of its own.

using Run = testing::ChildResult;

class Computer {
 public:
  Computer(const std::filesystem::path& root, const std::string& name, const std::filesystem::path& caFile,
           std::vector<std::string> prefix = {})
      : folder_(root / name), prefix_(std::move(prefix)) {
    for (const char* sub : {"home", "data", "keys", "run"}) std::filesystem::create_directories(folder_ / sub);
    ::chmod((folder_ / "run").c_str(), 0700);
    // The user's broker settings, beside the keychain folder.
    const auto settings = folder_ / "rendezvous-broker.json";
    std::ofstream(settings) << R"({"caFile":")" << caFile.string() << R"("})";
    ::chmod(settings.c_str(), 0600);
  }

  using Process = testing::ChildProcess;
  // `extra` adds variables to the environment (a crash point, for one).
  Process start(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = prefix_;
    args.push_back(NEXALCTL);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment{"HOME=" + (folder_ / "home").string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                                         "CORVANE_KEYCHAIN_DIR=" + (folder_ / "keys").string(),
                                         "XDG_RUNTIME_DIR=" + (folder_ / "run").string()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return testing::startChild(std::move(args), std::move(environment));
  }
  // Runs to the end with `input` on the standard input.
  Run run(const std::vector<std::string>& arguments, const std::string& input = "") const {
    auto process = start(arguments);
    if (!input.empty()) (void)!::write(process.in, input.data(), input.size());
    return finish(process);
  }
  static std::string readLine(const Process& process) { return testing::readChildLine(process); }
  static Run finish(Process& process) { return testing::finishChild(process); }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> prefix_;
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Two profiles from `exporter` to `importer`: the copies have chains one longer with the same
// roots, and a sign-in on the importer verifies.
void moveTwoProfiles(const Computer& exporter, const Computer& importer, const std::string& url) {
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t1&handle=me&name=Me"}).status, 0);
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t2&handle=you&name=You"}).status, 0);
  auto exporting = exporter.start({"--rendezvous", url, "export", "me", "you"});
  const std::string started = Computer::readLine(exporting);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  auto imported = importer.run({"--rendezvous", url, "import", started.substr(8)});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "started\nrequestsToSign\nreceivedSigned\nmanifestReceived me|you\nimported me\nimported you\n");
  auto exported = Computer::finish(exporting);
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "received\n");

  const auto originals = lines(exporter.run({"list"}).out);
  const auto copies = lines(importer.run({"list"}).out);
  ASSERT_EQ(originals.size(), 2u);
  ASSERT_EQ(copies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto original = fields(originals[i]);
    const auto copy = fields(copies[i]);
    ASSERT_EQ(copy.size(), 5u);
    EXPECT_EQ(copy[0], original[0]);
    EXPECT_EQ(copy[3], original[3]);  // the same root
    EXPECT_EQ(original[4], "chain 2");
    EXPECT_EQ(copy[4], "chain 3");
  }
  // The importer signs with a key of its own, certified by its new chain.
  auto signedIn =
      importer.run({"signin", "corvane://self-issue?nonce=n1&handle=you&redirect_uri=https%3A%2F%2Fs.example%2Fcb"}, "y\n");
  ASSERT_EQ(signedIn.status, 0) << signedIn.err;
  EXPECT_EQ(importer.run({"verify", signedIn.out.substr(0, signedIn.out.size() - 1), "--nonce", "n1"}).out, "valid\n");
}

TEST(NexalctlThroughTheBroker, TwoComputersMoveTwoProfiles) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  testing::TempDir temp;
  testing::Mosquitto broker(temp.path() / "broker");
  ASSERT_TRUE(broker.start());
  Computer exporter(temp.path(), "a", broker.caFile()), importer(temp.path(), "b", broker.caFile());
  moveTwoProfiles(exporter, importer, broker.url());
}

// An importer takes an exporter's offer whatever its own time-out: one with 20 s meets an exporter
// with 90 s, and one with two hours, whose time-out nexalctl says is cut to the longest a
// transfer through the broker waits.
TEST(NexalctlThroughTheBroker, AnImportersShorterTimeOutMeetsTheOffer) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  testing::TempDir temp;
  testing::Mosquitto broker(temp.path() / "broker");
  ASSERT_TRUE(broker.start());
  Computer exporter(temp.path(), "a", broker.caFile()), importer(temp.path(), "b", broker.caFile());
  struct Case {
    const char* handle;
    const char* timeout;
    bool cut;
  };
  for (const Case& row : {Case{"ninety", "90000", false}, Case{"hours", "7200000", true}}) {
    SCOPED_TRACE(row.timeout);
    ASSERT_EQ(exporter.run({"--yes", "register", std::string("corvane://register?token=") + row.handle + "&handle=" + row.handle})
                  .status,
              0);
    auto exporting = exporter.start({"--rendezvous", broker.url(), "--timeout-ms", row.timeout, "export", row.handle});
    const std::string started = Computer::readLine(exporting);
    ASSERT_TRUE(started.starts_with("started ")) << started;
    auto imported = importer.run({"--rendezvous", broker.url(), "--timeout-ms", "20000", "import", started.substr(8)});
    EXPECT_EQ(imported.status, 0) << imported.err;
    if (imported.status != 0) ::kill(exporting.pid, SIGINT);  // rather than wait out its time-out
    auto exported = Computer::finish(exporting);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err.find("is longer than a transfer through the broker waits; the export waits at most 3600000 ms") !=
                  std::string::npos,
              row.cut)
        << exported.err;
  }
}

// An exporter killed while it waits leaves no offer behind: the broker clears it at once (the
// exporter's will), so the importer fails after the grace period, not after the time-out.
TEST(NexalctlThroughTheBroker, AKilledExportersOfferGoesWithIt) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  testing::TempDir temp;
  testing::Mosquitto broker(temp.path() / "broker");
  ASSERT_TRUE(broker.start());
  Computer exporter(temp.path(), "a", broker.caFile()), importer(temp.path(), "b", broker.caFile());
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);
  auto exporting = exporter.start({"--rendezvous", broker.url(), "export", "me"});
  const std::string started = Computer::readLine(exporting);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  ::kill(exporting.pid, SIGKILL);
  Computer::finish(exporting);
  const auto began = std::chrono::steady_clock::now();
  auto imported = importer.run({"--rendezvous", broker.url(), "--json", "import", started.substr(8)});
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.err.find("unknownToken"), std::string::npos) << imported.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
  EXPECT_EQ(importer.run({"list"}).out, "");
}

// A mailbox flooded with more offers than an import answers: nexalctl gives the core's reason, not
// the words for a broker it cannot reach.
TEST(NexalctlThroughTheBroker, AFloodedMailboxIsSaidSo) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  testing::TempDir temp;
  testing::Mosquitto broker(temp.path() / "broker");
  ASSERT_TRUE(broker.start());
  Computer importer(temp.path(), "b", broker.caFile());
  detail::BrokerSettings trust;
  trust.caFile = broker.caFile().string();
  auto attacker = detail::BrokerLink::connect(*detail::parseRendezvousUrl(broker.url()), trust, 5s);
  ASSERT_TRUE(attacker);
  detail::Bytes w(31, 0);
  w.push_back(7);
  auto side = detail::Spake2::start(detail::Spake2::Role::a, w, "someone", "else");
  ASSERT_TRUE(side);
  const std::string share(side->share().begin(), side->share().end());
  for (int i = 0; i < 33; ++i)
    ASSERT_TRUE((*attacker)->publish("corvane/rendezvous/v1/QQA/planted" + std::to_string(i) + "/offer", share, true, 15s, 5s));
  auto imported = importer.run({"--rendezvous", broker.url(), "import", "QQA123456"});
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.err.find("nexalctl: More offers wait for this code than an import answers; someone may be flooding "
                              "the rendezvous broker.\n"),
            std::string::npos)
      << imported.err;
}

// The peak resident memory of a running process, in bytes.
std::size_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Hellos larger than any message of a transfer, sent to a waiting exporter through a broker set up
// without the packet limit the README asks for: the broker drops them instead of sending them on
// (the exporter's connection says how large a packet it takes), and the exporter's memory stays
// where it was. (With the limit the broker refuses them from their sender.)
TEST(NexalctlThroughTheBroker, OversizedMessagesNeverReachTheExporter) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  testing::TempDir temp;
  testing::Mosquitto broker(temp.path() / "broker");
  broker.withoutPacketLimit();
  ASSERT_TRUE(broker.start());
  Computer exporter(temp.path(), "a", broker.caFile()), importer(temp.path(), "b", broker.caFile());
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);
  auto exporting = exporter.start({"--rendezvous", broker.url(), "export", "me"});
  const std::string started = Computer::readLine(exporting);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  const std::string code = started.substr(8);

  detail::BrokerSettings trust;
  trust.caFile = broker.caFile().string();
  auto attacker = detail::BrokerLink::connect(*detail::parseRendezvousUrl(broker.url()), trust, 5s);
  ASSERT_TRUE(attacker);
  ASSERT_TRUE((*attacker)->subscribe("corvane/rendezvous/v1/" + code.substr(0, 3) + "/+/offer", 5s));
  std::optional<detail::BrokerMessage> offer;
  for (int i = 0; i < 500 && !offer; ++i, std::this_thread::sleep_for(10ms)) offer = (*attacker)->take();
  ASSERT_TRUE(offer);
  const std::string base = offer->topic.substr(0, offer->topic.size() - 6);

  const std::size_t before = peakMemory(exporting.pid);
  const std::string huge(detail::kMaxBrokerPacket + 1024 * 1024, 'h');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*attacker)->publish(base + "/huge" + std::to_string(i) + "/hello", huge, false, 0s, 10s));
  for (int i = 0; i < 500 && broker.logged("Dropping too large outgoing PUBLISH") < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(broker.logged("Dropping too large outgoing PUBLISH"), 3u);
  std::this_thread::sleep_for(100ms);
  const std::size_t after = peakMemory(exporting.pid);
  EXPECT_LT(after - before, 8u * 1024 * 1024) << before << " -> " << after;

  auto imported = importer.run({"--rendezvous", broker.url(), "import", code});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(Computer::finish(exporting).status, 0);
}

// A cancel after the endorsements went out is still the user's own (the core's text says
// "aborted", which the app reads as a cancel), but the other device may hold the profiles: the
// log says so, and so does nexalctl. The importer goes on and keeps them.
TEST_F(BrokerTransferTest, ACancelAfterTheEndorsementsSaysTheOtherDeviceMayHoldTheProfiles) {
  registerAt(exporter, "token=t1&handle=me");
  auto started = startExport({"me"});
  bool canceled = false;
  auto imported = importCode(started.code, [&](CoreImportStatus status) {
    if (status.kind != CoreImportStatus::Case::receivedSigned) return;
    exporter->cancel([](auto) {});
    canceled = started.done.wait_for(10s) == std::future_status::ready;
  });
  ASSERT_TRUE(canceled);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  auto exported = started.done.get();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind(), BridgeError::Case::decodeError);
  EXPECT_EQ(exported.error().localizedDescription(), "export aborted after the endorsements went out");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
      return line.starts_with("export: canceled after the endorsements went out") &&
             line.find("may hold the profiles") != std::string::npos;
    }));
  }

  // The same with nexalctl exporting, and Ctrl-C.
  Computer computer(temp.path(), "c", broker.caFile());
  ASSERT_EQ(computer.run({"--yes", "register", "corvane://register?token=t2&handle=you"}).status, 0);
  auto exporting = computer.start({"--rendezvous", broker.url(), "export", "you"});
  const std::string line = Computer::readLine(exporting);
  ASSERT_TRUE(line.starts_with("started ")) << line;
  std::optional<testing::ChildResult> interrupted;
  imported = importCode(line.substr(8), [&](CoreImportStatus status) {
    if (status.kind != CoreImportStatus::Case::receivedSigned) return;
    ::kill(exporting.pid, SIGINT);
    interrupted = Computer::finish(exporting);
  });
  if (!interrupted) {
    ::kill(exporting.pid, SIGINT);
    Computer::finish(exporting);
  }
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->status, 1);
  EXPECT_NE(interrupted->err.find("nexalctl: The export was canceled after the profiles were sent; the other device may "
                                 "hold them.\n"),
            std::string::npos)
      << interrupted->err;
  EXPECT_EQ(importerProfiles().size(), 2u);
}

#if defined(CORVANE_TEST_HOOKS)
// Offers planted in the code's mailbox before the real one (as a flood of every mailbox leaves
// them, so an importer meets them first): one without an expiry, and one that answers every
// hello with garbage. The real offer still meets its importer, well before the time-out. The
// exporter stops once it has subscribed, before its offer goes out, so the planted ones are there
// first.
TEST_F(BrokerAttackTest, PlantedOffersInTheMailboxDoNotStallTheImport) {
  Computer exporting(temp.path(), "x", broker.caFile()), importing(temp.path(), "y", broker.caFile());
  ASSERT_EQ(exporting.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);
  auto exporter = exporting.start({"--rendezvous", broker.url(), "--timeout-ms", "20000", "export", "me"},
                                  {"CORVANE_NEXAL_PAUSE_AT=export.offering"});
  int status = 0;
  ASSERT_EQ(::waitpid(exporter.pid, &status, WUNTRACED), exporter.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Its subscription names its mailbox: …/<mailbox>/<session>/+/hello.
  std::string mailbox;
  {
    std::ifstream log(broker.logFile());
    for (std::string line; std::getline(log, line);) {
      if (const auto at = line.find("corvane/rendezvous/v1/"); at != std::string::npos && line.ends_with("/+/hello"))
        mailbox = line.substr(at, std::string("corvane/rendezvous/v1/ABC").size());
    }
  }
  ASSERT_FALSE(mailbox.empty());
  plant(mailbox + "/0000planted/offer", point());
  plant(mailbox + "/0001garbage/offer", point(), true, 15s);
  answer(mailbox + "/0001garbage/+/hello", [](detail::BrokerLink& link, const detail::BrokerMessage& hello) {
    link.post(attemptOf(hello.topic) + "/reply", std::string(200, 'g'));
  });
  ::kill(exporter.pid, SIGCONT);
  const std::string started = Computer::readLine(exporter);
  ASSERT_TRUE(started.starts_with("started " + mailbox.substr(mailbox.size() - 3))) << started;

  const auto began = std::chrono::steady_clock::now();
  auto imported = importing.run({"--rendezvous", broker.url(), "--timeout-ms", "20000", "import", started.substr(8)});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(Computer::finish(exporter).status, 0);
}

// A refusal raced ahead of the exporter's reply (the exporter is held back until the importer
// has it) does not end the import: the reply that opens still wins.
TEST_F(BrokerAttackTest, ARefusalAheadOfTheExportersReplyDoesNotEndTheImport) {
  // Room for the exporter held back on a loaded machine; the wait ends with the reply.
  replyWait = 10s;
  remakeImporter();
  auto refused = std::make_shared<std::promise<void>>();
  auto refusedOnce = std::make_shared<std::atomic<bool>>(false);
  onLog = [refused, refusedOnce](const std::string& line) {
    if (line.find("an offer refused the code") != std::string::npos && !refusedOnce->exchange(true)) refused->set_value();
  };
  Computer exporting(temp.path(), "x", broker.caFile());
  ASSERT_EQ(exporting.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);
  auto exporter = exporting.start({"--rendezvous", broker.url(), "--timeout-ms", "20000", "export", "me"},
                                  {"CORVANE_NEXAL_PAUSE_AT=export.replying"});
  const std::string started = Computer::readLine(exporter);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  const std::string code = started.substr(8);
  answer("corvane/rendezvous/v1/" + code.substr(0, 3) + "/+/+/hello",
         [](detail::BrokerLink& link, const detail::BrokerMessage& hello) {
           if (hello.payload.size() == 97) link.post(attemptOf(hello.topic) + "/reply", std::string(1, '\0'));
         });
  auto importing = std::async(std::launch::async, [&] { return importCode(code); });
  // The exporter stops at the importer's hello, before it replies; the refusal reaches the
  // importer; then the exporter goes on.
  int status = 0;
  ASSERT_EQ(::waitpid(exporter.pid, &status, WUNTRACED), exporter.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  const bool refusedFirst = refused->get_future().wait_for(10s) == std::future_status::ready;
  ::kill(exporter.pid, SIGCONT);
  EXPECT_TRUE(refusedFirst);
  auto imported = importing.get();
  if (!imported) ::kill(exporter.pid, SIGINT);  // rather than wait out its time-out
  EXPECT_TRUE(imported) << imported.error().localizedDescription();
  EXPECT_EQ(Computer::finish(exporter).status, imported ? 0 : 1);
}

// An importer killed after it stored the profiles, before its acknowledgement went out: the
// exporter cannot know whether the other side holds them, fails as a generic failure (no
// time-out to retry) and says what happened in its log.
TEST_F(BrokerTransferTest, AnImporterKilledAfterItStoredLeavesTheExporterUnsure) {
  LocalNexal::shutdown(temp.path() / "a" / "store.db");
  transferTimeout = 4s;
  exporter = make(temp.path() / "a" / "store.db", temp.path() / "a" / "run");
  registerAt(exporter, "token=t1&handle=me");
  auto started = startExport({"me"});
  Computer computer(temp.path(), "c", broker.caFile());
  auto importing = computer.start({"--rendezvous", broker.url(), "import", started.code}, {"CORVANE_NEXAL_CRASH_AT=import.stored"});
  const auto killed = Computer::finish(importing);
  EXPECT_EQ(killed.status, -1) << killed.err;  // killed, not exited
  auto exported = started.done.get();
  ASSERT_FALSE(exported);
  EXPECT_EQ(nameOf(exported.error()), "generic");
  EXPECT_NE(computer.run({"list"}).out.find("me\t"), std::string::npos);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("did not acknowledge") != std::string::npos && line.find("may hold the profiles") != std::string::npos;
  }));
}
#endif

// Runs a command of the test's own (ip), quietly; true when it succeeded.
bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The exporter and the broker in a network namespace of their own, the importer in the test's,
// joined only by a veth pair: the two sides share no loopback and no runtime folder.
TEST(NexalctlThroughTheBroker, TwoNetworkNamespacesJoinedByAVethPair) {
  if (!testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  if (::getuid() != 0) GTEST_SKIP() << "network namespaces need root; the same transfer runs on loopback above";
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string ns = "corvane-t" + id;
  const std::string outer = "cvo" + id;
  const std::string inner = "cvi" + id;
  // A /30 of 10.213.0.0/16 per process, so parallel runs do not collide.
  const int block = (::getpid() % 16000) * 4;
  const std::string innerIp = "10.213." + std::to_string(block / 256) + "." + std::to_string(block % 256 + 1);
  const std::string outerIp = "10.213." + std::to_string(block / 256) + "." + std::to_string(block % 256 + 2);
  if (!quietly("ip netns add " + ns)) GTEST_SKIP() << "ip netns is not available here (no CAP_SYS_ADMIN?)";
  struct Teardown {
    std::string ns, outer;
    ~Teardown() {
      quietly("ip link del " + outer);
      quietly("ip netns del " + ns);
    }
  } teardown{ns, outer};
  ASSERT_TRUE(quietly("ip link add " + outer + " type veth peer name " + inner));
  ASSERT_TRUE(quietly("ip link set " + inner + " netns " + ns));
  ASSERT_TRUE(quietly("ip addr add " + outerIp + "/30 dev " + outer));
  ASSERT_TRUE(quietly("ip link set " + outer + " up"));
  ASSERT_TRUE(quietly("ip netns exec " + ns + " ip addr add " + innerIp + "/30 dev " + inner));
  ASSERT_TRUE(quietly("ip netns exec " + ns + " ip link set " + inner + " up"));
  ASSERT_TRUE(quietly("ip netns exec " + ns + " ip link set lo up"));

  testing::TempDir temp;
  const std::vector<std::string> inside{"/usr/sbin/ip", "netns", "exec", ns};
  testing::Mosquitto broker(temp.path() / "broker", innerIp, inside);
  ASSERT_TRUE(broker.start());
  Computer exporter(temp.path(), "a", broker.caFile(), inside), importer(temp.path(), "b", broker.caFile());
  moveTwoProfiles(exporter, importer, broker.url());
}

}  // namespace
}  // namespace platform::nexal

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

#include "Broker.h"
#include "Mosquitto.h"
#include "Rendezvous.h"
#include "Spake2.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/nexal/LocalNexal.h"

namespace platform::nexal {
namespace {

using namespace std::chrono_literals;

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
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    LocalNexalOptions options;
    options.storePath = store;
    options.runtimeDir = runtime;
    options.transferTimeout = transferTimeout;
    options.rendezvousUrl = broker.url();
    options.brokerSettingsFile = settings;
    options.rendezvousGrace = 300ms;
    options.authenticationPrompt = [](AuthenticationPrompt, std::function<void(bool)> completion) { completion(true); };
    options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
    options.log = [this](LogType, const std::string& line) {
      std::lock_guard lock(mutex);
      logs.push_back(line);
    };
    return LocalNexal::make(std::move(options));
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
  std::shared_ptr<Nexal> exporter;
  std::shared_ptr<Nexal> importer;
  std::mutex mutex;
  std::vector<std::string> logs;
};

TEST_F(BrokerTransferTest, MovesTwoProfilesAndLeavesNothingBehind) {
  const Profile me = registerAt(exporter, "token=t1&handle=me&name=Me");
  const Profile you = registerAt(exporter, "token=t2&handle=you&name=You");
  auto started = startExport({"me", "you"});
  ASSERT_EQ(started.code.size(), 9u);
  auto imported = importCode(started.code);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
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

TEST_F(BrokerTransferTest, ThreeWrongCodesEndTheOffer) {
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
  Process start(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args = prefix_;
    args.push_back(NEXALCTL);
    args.insert(args.end(), arguments.begin(), arguments.end());
    return testing::startChild(std::move(args),
                               {"HOME=" + (folder_ / "home").string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                                "CORVANE_KEYCHAIN_DIR=" + (folder_ / "keys").string(),
                                "XDG_RUNTIME_DIR=" + (folder_ / "run").string()});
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

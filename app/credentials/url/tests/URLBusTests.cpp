// The URL road over a private session bus: a helper program plays the agent, the app side is the
// shell's receiver, the URL handler and sign-in flow in a small store, and the local credential
// core in a temporary folder. The helper runs from copies at paths the test chooses: one copy is
// the agent the app trusts, another is a stranger.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SmallRoot.h"
#include "app/credentials/core/LiveCore.h"
#include "app/credentials/url/URLResponse.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/URLRequestCenter.h"
#include "architecture/Store.h"
#include "enclave/Enclave.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/nexal/LocalNexal.h"

namespace app::credentials::url {
namespace {

namespace dbus = shared::dbus;
using shared::FlowType;

// The app side and the helpers must agree on these two bus names; they reach the helper as
// arguments.
const QString appName = QStringLiteral("org.corvane.test.App");
const QString agentName = QStringLiteral("org.corvane.test.Agent");

// Runs a helper to its end while this thread's event loop serves the bus; its output lines.
std::vector<std::string> runPeer(const QString& program, const QStringList& arguments,
                                 const std::function<void()>& whenReady = {}) {
  // The helper talks to this very process over the bus, so blocking in waitForFinished would leave
  // its calls unanswered. An event loop runs instead until the helper ends.
  QProcess process;
  process.start(program, arguments);
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  bool readied = false;
  QString out;
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
    out += QString::fromUtf8(process.readAllStandardOutput());
    // Output can arrive in pieces, so the marker is searched for in everything gathered so far,
    // and the flag keeps whenReady from running again on later output.
    if (!readied && whenReady && out.contains(QStringLiteral("ready\n"))) {
      readied = true;
      whenReady();
    }
  });
  // Ends the wait after 20 seconds even if the helper hangs. The timer is bound to the loop, so it
  // does nothing once the loop is gone.
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  // A program that failed to start never emits finished, and without this check the loop would sit
  // out the whole limit.
  if (process.state() != QProcess::NotRunning) loop.exec();
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "the helper did not end";
  }
  // Picks up whatever arrived after the last readyRead signal.
  out += QString::fromUtf8(process.readAllStandardOutput());
  std::vector<std::string> lines;
  // The empty parts are skipped so that the closing newline does not add a line; the tests compare
  // exact line counts.
  for (const auto& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) lines.push_back(line.toStdString());
  return lines;
}

// Keeps the URLs of ended requests in the order they ended. The requests themselves arrive through
// the selector registered in SetUp, not through this class.
class Observer final : public shell::URLRequestObserver {
 public:
  std::string observerName() const override { return "Observer"; }
  void handleURLRequestEnded(const std::string& url) override { ended.push_back(url); }
  std::vector<std::string> ended;
};

// Serves this thread's event loop until `done` holds; false after the limit.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    // Each turn runs a short nested loop of about 10 ms, in which bus messages and process signals
    // are delivered, before the condition is tested again.
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A helper started while this thread's event loop serves the bus; its output as it comes.
struct RunningPeer {
  RunningPeer(const QString& program, const QStringList& arguments) {
    // Connected before the start, so the first output cannot be missed.
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
    process.start(program, arguments);
  }
  ~RunningPeer() {
    // A test can leave early through a failed assertion with the helper still running, so it is
    // killed here and given up to five seconds to go before the QProcess is destroyed.
    if (process.state() != QProcess::NotRunning) process.kill();
    process.waitForFinished(5000);
  }
  // The newline is part of the search, so a line that has only partly arrived does not count.
  bool said(const QString& line) { return serveUntil([&] { return out.contains(line + QLatin1Char('\n')); }); }
  bool ended() { return serveUntil([&] { return process.state() == QProcess::NotRunning; }); }

  QProcess process;
  QString out;
};

// True only if the signature over the message verifies with SHA-256 under the public key of the
// first certificate in the PEM text. A text that cannot be parsed gives false.
bool verifies(const std::string& pem, const std::string& message, const std::vector<unsigned char>& signature) {
  // The BIO reads the caller's bytes without copying them, so it is used and freed while the text
  // is still there.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The key is borrowed from the certificate and goes with it, so it is not freed on its own.
  // OpenSSL may return 0 or a negative number on failure, hence the comparison with 1.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

std::string queryValue(const std::string& url, const std::string& name) {
  const auto start = url.find(name + "=");
  if (start == std::string::npos) return {};
  const auto end = url.find_first_of("&#", start);
  return url.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

// Maps the URL alphabet back to the plain one and restores the dropped padding, so "YQ" becomes
// "YQ==". Text that does not decode gives no bytes, and the signature check then fails.
std::vector<unsigned char> fromBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  auto bytes = enclave::fromBase64(text);
  return bytes ? std::vector<unsigned char>(bytes->begin(), bytes->end()) : std::vector<unsigned char>();
}

// Builds the whole app side inside the test process for each test: a core with one registered
// profile, the environment, the answer channel, a store and the bus receiver. Helpers then act on
// it from outside.
class URLBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything below writes into this folder, so the set-up stops here if it could not be made.
    ASSERT_TRUE(folder.isValid());
    // Both copies are the same program; only the path they run from separates the trusted agent
    // from the stranger.
    agent = copyPeer("agent");
    stranger = copyPeer("stranger");
    // This process is also a peer on the bus, and both the app's trust lists and the helpers need
    // its path.
    self = dbus::selfExecutable();
    qputenv("CORVANE_KEYCHAIN_DIR", (folder.path() + QStringLiteral("/keys")).toUtf8());

    platform::nexal::LocalNexalOptions options;
    options.appVersion = "1.0";
    options.appInstanceId = "test";
    options.storePath = folder.path().toStdString() + "/store.db";
    // Stands in for the person: every authentication prompt is accepted at once.
    options.authenticationPrompt = [](platform::nexal::AuthenticationPrompt, std::function<void(bool)> reply) {
      reply(true);
    };
    // Agrees to every signature but counts the requests, which lets a test show that a refused
    // caller never got as far as signing.
    options.askToSign = [this](std::optional<std::string>, bool,
                               std::function<void(std::expected<void, platform::nexal::AuthenticationFailure>)> done) {
      ++askedToSign;
      done({});
    };
    // Every fetch fails, so no test depends on a network.
    options.httpGet = [](const std::string&, std::chrono::milliseconds) {
      return std::expected<platform::nexal::HttpResponse, std::string>(std::unexpected(std::string("offline")));
    };
    nexal = platform::nexal::LocalNexal::make(options);
    // Needs the core from the line above and goes through the signing question once, so
    // askedToSign is already 1 when a test body begins.
    profile = registerProfile();

    auto record = shell::LegacyEnvironment::live();
    auto services = core::CoreServices::live();
    // The environment gets the same core that holds the registered profile; with a new one the
    // sign-in would lack this set-up.
    services.makeNexal = [n = nexal] { return n; };
    record.core = core::liveCore(services);
    // The callbacks copy this shared pointer instead of the fixture's address, so the list stays
    // valid for as long as one of them lives.
    auto lines = logLines;
    record.logging.logError = [lines](shell::LogCategory, const std::string& line) {
      return architecture::Effect<architecture::Never>([lines, line](const auto&) { lines->push_back(line); });
    };
    // Tracking, the toast and the stored settings are replaced by effects that do nothing, which
    // keeps the tests free of outside traces.
    record.analyticsTrack = [](const services::Analytics::Event&) { return architecture::Effect<architecture::Never>::none(); };
    record.showExternalSuccessToastWithImageURL = [](const std::string&, const std::string&) {
      return architecture::Effect<architecture::Never>::none();
    };
    record.defaults.setString = [](shell::DefaultsKey, const std::string&) {
      return architecture::Effect<architecture::Never>::none();
    };
    current.emplace(std::move(record));

    // Answers are addressed to the agent's name, but only a process running from the agent's path
    // counts as its owner. Refusals are written to logLines.
    setURLResponseChannel(URLResponseChannel{QDBusConnection::sessionBus(), agentName.toStdString(),
                                             dbus::Peer{{agent.toStdString()}},
                                             [lines](const std::string& line) { lines->push_back(line); }});

    testing::TestState initial;
    initial.trusted.latest.isEnabled = true;
    store.emplace(initial, testing::smallRoot([](const std::string&) {}), shell::Current());

    // The agent and this executable are accepted as senders; this executable is included because
    // one test forwards a request from a second instance in the same process. The stranger's path
    // is in none of the lists.
    auto [outcome, service] = shell::SingleInstance::start(
        shell::SingleInstance::Options{QDBusConnection::sessionBus(), appName.toStdString(),
                                       dbus::Peer{{agent.toStdString(), self}}, dbus::Peer{{self}}, {},
                                       [lines](const std::string& line) { lines->push_back(line); },
                                       dbus::Peer{{agent.toStdString()}}, agentName.toStdString()},
        std::nullopt);
    // Any other outcome would mean that the name was already taken and no request would arrive
    // here.
    ASSERT_EQ(outcome, shell::SingleInstance::Outcome::first);
    instance = std::move(service);
    shell::URLRequestCenter::shared().addObserver(
        observer, shell::Selector{"handle", [this](shell::URLRequestObserver&, const HandleURLRequestNotification& request) {
                                    // Counted before anything else, so held requests are included
                                    // and a count of 0 proves that nothing was delivered.
                                    ++requests;
                                    // A held request waits for an answer that never comes.
                                    if (request.url->find("held") != std::string::npos) return;
                                    // What the app's root does with a request from the agent: a fresh
                                    // flow, answered through the agent's channel.
                                    testing::TestState fresh;
                                    // The fresh state replaces the one from SetUp, so the feature
                                    // has to be switched on again for this flow.
                                    fresh.trusted.latest.isEnabled = true;
                                    // Replacing the store drops whatever state the request before
                                    // left behind, and the new flow starts from parsing.
                                    store.emplace(fresh, testing::smallRoot([](const std::string&) {}), shell::Current());
                                    // The result handler is tied to the URL of the request, and
                                    // the helper receives that URL with the answer as urlKey.
                                    store->send(URLHandlerAction::handleURL(*request.url, request.flowType,
                                                                            agentResultHandler(*request.url)));
                                  }},
        appName.toStdString());
  }

  void TearDown() override {
    // Requests are cut off first, then the channel, store and environment go. The environment
    // holds a reference to the core, so it is dropped before the fixture's own reference and the
    // final shutdown, which names the store by the path used in SetUp.
    shell::URLRequestCenter::shared().reset();
    instance.reset();
    setURLResponseChannel(std::nullopt);
    store.reset();
    current.reset();
    nexal.reset();
    platform::nexal::LocalNexal::shutdown(folder.path().toStdString() + "/store.db");
  }

  // Copies the helper into its own folder under the same file name, so that agent and stranger
  // differ in nothing but the folder.
  QString copyPeer(const QString& name) {
    const QString dir = folder.path() + QLatin1Char('/') + name;
    std::filesystem::create_directories(dir.toStdString());
    const QString path = dir + QStringLiteral("/corvane-agent");
    EXPECT_TRUE(QFile::copy(QStringLiteral(AGENT_PEER_PATH), path));
    // The copy must be executable to be started, here by its owner alone.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The temporary folder may lie behind a symbolic link, so the resolved path is returned; that
    // is the one the trust lists receive.
    return QString::fromStdString(std::filesystem::canonical(path.toStdString()).string());
  }

  // Registers a profile directly with the core, without the bus, using the handle "me" that the
  // sign-in test expects back. On failure it records a test failure and returns an empty profile.
  platform::nexal::Profile registerProfile() {
    std::promise<std::expected<platform::nexal::HandleUrlResponse, platform::nexal::BridgeError>> answer;
    // The callback refers to the local promise, which is sound because the get() below waits for
    // it.
    nexal->handleURL("http://127.0.0.1:1/register?token=tok_1&handle=me&name=Work", platform::nexal::TrustedSource::trustedSource,
                     [&answer](auto result) { answer.set_value(std::move(result)); });
    auto result = answer.get_future().get();
    EXPECT_TRUE(result) << (result ? "" : result.error().localizedDescription());
    // A response of another kind gives null here and ends in the empty profile too.
    const auto* registered = result ? std::get_if<platform::nexal::HandleUrlResponse::Registration>(&result->urlResponse) : nullptr;
    return registered ? registered->profile : platform::nexal::Profile{};
  }

  // The peer as the agent handing `url` over, then doing `then` (see AgentPeer.cpp).
  QStringList request(const std::string& url, FlowType flow, const QString& then) const {
    // The helper reads these by position, so the order matters: the mode, both bus names, the path
    // it should find behind the app's name, the URL, the flow type and what to do next.
    return {QStringLiteral("request"), appName, agentName, QString::fromStdString(self.string()),
            QString::fromStdString(url), QString::fromUtf8(shared::rawValue(flow).data()), then};
  }

  std::vector<std::string> send(const QString& program, const std::string& url, FlowType flow = FlowType::localhost) {
    // The same arguments without a last step. The call returns once the helper has ended, with all
    // of its lines.
    return runPeer(program, {QStringLiteral("request"), appName, agentName, QString::fromStdString(self.string()),
                             QString::fromStdString(url), QString::fromUtf8(shared::rawValue(flow).data())});
  }

  QTemporaryDir folder;
  QString agent;
  QString stranger;
  std::filesystem::path self;
  std::shared_ptr<platform::nexal::Nexal> nexal;
  platform::nexal::Profile profile;
  std::atomic<int> askedToSign{0};
  int requests = 0;
  std::shared_ptr<std::vector<std::string>> logLines = std::make_shared<std::vector<std::string>>();
  std::optional<shell::ScopedCurrent> current;
  std::optional<architecture::Store<testing::TestState, URLHandlerAction>> store;
  std::unique_ptr<shell::SingleInstance> instance;
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
};

TEST_F(URLBusTest, ATrustedSignInIsAnsweredWithAVerifiableRedirectOnly) {
  const std::string redirectUri = "https://site.example/cb";
  const auto lines = send(agent, "http://127.0.0.1:4711/self-issue?nonce=N0nce_1&redirect_uri=https%3A%2F%2Fsite.example%2Fcb");
  // Guards the indexing below; the exact count is checked after the entries, so that a surplus
  // line still lets them be compared first.
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "sent");
  // The URL comes back exactly as it was sent, still percent-encoded.
  EXPECT_EQ(lines[1], "entry urlKey=http://127.0.0.1:4711/self-issue?nonce=N0nce_1&redirect_uri=https%3A%2F%2Fsite.example%2Fcb");
  // The redirect address appears decoded, followed by the handle of the registered profile and
  // then the signature.
  ASSERT_TRUE(lines[2].starts_with("entry redirectURLKey=" + redirectUri + "?handle=me&assertion=")) << lines[2];
  EXPECT_EQ(lines[3], "answered");
  EXPECT_EQ(lines.size(), 4u);
  const std::string redirect = lines[2].substr(std::string("entry redirectURLKey=").size());
  ASSERT_FALSE(profile.chain.empty());
  // The statement is rebuilt from the nonce, handle and redirect address, so a signature over any
  // other values fails under the profile's own certificate.
  EXPECT_TRUE(verifies(profile.chain[0], platform::nexal::signInStatement("N0nce_1", "me", redirectUri),
                       fromBase64Url(queryValue(redirect, "assertion"))));
  EXPECT_EQ(askedToSign, 2);  // the registration's, then the sign-in's
  // The assertion belongs in the answer alone and must not turn up in the log.
  for (const auto& line : *logLines) EXPECT_EQ(line.find("assertion"), std::string::npos) << line;
}

TEST_F(URLBusTest, AFailingCoreIsAnsweredWithItsError) {
  // The URL has a redirect address but no nonce, so the core fails and the answer carries an error
  // message in place of a redirect.
  const auto lines = send(agent, "http://127.0.0.1:4711/self-issue?redirect_uri=https%3A%2F%2Fsite.example%2Fcb");
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[1].starts_with("entry urlKey="));
  EXPECT_TRUE(lines[2].starts_with("entry errorMessageKey=")) << lines[2];
  EXPECT_NE(lines[2].find("missingToken"), std::string::npos) << lines[2];
}

TEST_F(URLBusTest, ARegistrationIsReleasedAtOnce) {
  const auto lines = send(agent, "http://127.0.0.1:4711/register?token=tok_2");
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The agent is let go with this message while the registration is still open in the app.
  EXPECT_EQ(lines[2], "entry errorMessageKey=The request continues in Corvane.");
  // The handler is absent once a flow has ended, so its presence shows the registration is still
  // going on, and the next line dereferences it.
  ASSERT_TRUE(store->getState().handler);
  EXPECT_TRUE(std::holds_alternative<URLHandlerState::RegisterProfile>(*store->getState().handler));
}

TEST_F(URLBusTest, AStrangerIsRefusedAndNeverReachesTheCore) {
  // A sign-in of the same form succeeds when the agent sends it; here the sender's path is what
  // makes the difference.
  const auto lines = send(stranger, "http://127.0.0.1:4711/self-issue?nonce=N0nce_1&redirect_uri=https%3A%2F%2Fs.example");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("refused")) << lines[0];
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(askedToSign, 1);  // the registration's in the set-up only
}

TEST_F(URLBusTest, ASquatterOnTheAgentsNameGetsNothing) {
  // The stranger takes the agent's bus name and listens. The answer is posted only after it has
  // printed "ready", so the name is already in the wrong hands by then.
  const auto lines = runPeer(stranger, {QStringLiteral("listen"), agentName, QString::fromStdString(self.string()),
                                        QStringLiteral("500")},
                             [] { postRedirectResponse("http://127.0.0.1:1/self-issue?nonce=n", "https://s/?assertion=x"); });
  // A delivered answer would have added "entry" lines after this one.
  EXPECT_EQ(lines, std::vector<std::string>{"ready"});
  ASSERT_FALSE(logLines->empty());
  EXPECT_TRUE(logLines->back().starts_with("Not answering the agent")) << logLines->back();
  // The refusal is logged, but without the redirect it held back.
  for (const auto& line : *logLines) EXPECT_EQ(line.find("assertion"), std::string::npos) << line;
}

// A peer that plays the agent, from its start to its end: the requests it handed over from its
// local web server and the app has not answered end when its connection leaves the agent's name,
// however it leaves; nothing else ends. Each case ends with a marker (a held request from a peer
// that then exits): once the marker has ended, every earlier change of the name has been handled.
TEST_F(URLBusTest, TheAgentsUnansweredRequestsEndWhenItsConnectionLeavesItsName) {
  // The receiver set up by the fixture returns early for a URL containing "held", so such a
  // request stays unanswered until something ends it.
  const std::string held = "http://127.0.0.1:4711/self-issue?held=";
  int markers = 0;
  // An ending that must not happen cannot be waited for, so each case is closed by one that must.
  // The marker removes its own entry afterwards, leaving only what the case itself ended.
  const auto marker = [&] {
    // The running number keeps a marker from being mistaken for an earlier one.
    const std::string url = held + "marker" + std::to_string(++markers);
    RunningPeer peer(agent, request(url, FlowType::localhost, QStringLiteral("exit")));
    EXPECT_TRUE(peer.ended()) << peer.out.toStdString();
    EXPECT_TRUE(serveUntil([&] { return !observer->ended.empty() && observer->ended.back() == url; }))
        << ::testing::PrintToString(observer->ended);
    observer->ended.pop_back();
  };
  struct Case {
    const char* name;
    std::string url;
    FlowType flow;
    QString then;  // what the peer does after the request
    bool killed;
    bool ends;
  };
  // The registration is answered before its peer leaves, so nothing of it is open any more, and a
  // scheme request does not come from the local web server. Both must therefore leave the list
  // empty.
  const Case cases[] = {
      {"a localhost request, then the peer exits", held + "1", FlowType::localhost, QStringLiteral("exit"), false, true},
      {"a localhost request, then the peer is killed", held + "2", FlowType::localhost, QStringLiteral("stay"), true, true},
      {"a registration released, then the peer exits", "http://127.0.0.1:4711/register?token=tok_3", FlowType::localhost,
       QStringLiteral("wait"), false, false},
      {"a scheme request, then the peer exits", held + "4", FlowType::scheme, QStringLiteral("exit"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observer->ended.clear();
    RunningPeer peer(agent, request(c.url, c.flow, c.then));
    // The peer may be killed only after the request has gone out, or there would be nothing to
    // end.
    ASSERT_TRUE(peer.said(QStringLiteral("sent"))) << peer.out.toStdString();
    if (c.killed) peer.process.kill();
    ASSERT_TRUE(peer.ended()) << peer.out.toStdString();
    marker();
    EXPECT_EQ(observer->ended, c.ends ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }

  // A second instance's forward, while the agent holds a request of its own: only the agent's
  // request ends with it.
  observer->ended.clear();
  {
    RunningPeer peer(agent, request(held + "5", FlowType::localhost, QStringLiteral("stay")));
    ASSERT_TRUE(peer.said(QStringLiteral("sent"))) << peer.out.toStdString();
    // The forwarding start runs on another thread because the instance it talks to is served by
    // this thread's event loop; waiting for it here would stop the side that has to reply.
    auto forwarded = std::async(std::launch::async, [&] {
      // A named connection of its own makes the second instance a separate client on the bus, and
      // closing it leaves the shared session connection alone.
      const auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
      const auto [outcome, instance] = shell::SingleInstance::start(
          shell::SingleInstance::Options{connection, appName.toStdString(), {}, dbus::Peer{{self}}, {}, {}, {}, {}},
          shared::CommandLineArgument::parse({"Corvane", "url", held + "6", "localhost"}));
      QDBusConnection::disconnectFromBus(QStringLiteral("second"));
      return outcome;
    });
    // Polls with a zero wait, so the event loop keeps running until the forward is done and the
    // get() below cannot block.
    ASSERT_TRUE(serveUntil([&] { return forwarded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(forwarded.get(), shell::SingleInstance::Outcome::forwarded);
    peer.process.kill();
    ASSERT_TRUE(peer.ended());
  }
  marker();
  // Request 6 came from the second instance and not from the agent, so it is missing here although
  // its sender has disconnected too.
  EXPECT_EQ(observer->ended, std::vector<std::string>{held + "5"});

  // A peer that gives the name up ends its requests then; a newer owner's requests are its own,
  // and end when that owner goes.
  observer->ended.clear();
  RunningPeer older(agent, request(held + "7", FlowType::localhost, QStringLiteral("release")));
  ASSERT_TRUE(older.said(QStringLiteral("released"))) << older.out.toStdString();
  // The older peer is still running at this point, so it is the loss of the name that ended
  // request 7, not the end of the process.
  ASSERT_TRUE(serveUntil([&] { return observer->ended == std::vector<std::string>{held + "7"}; }))
      << ::testing::PrintToString(observer->ended);
  RunningPeer newer(agent, request(held + "8", FlowType::localhost, QStringLiteral("stay")));
  ASSERT_TRUE(newer.said(QStringLiteral("sent"))) << newer.out.toStdString();
  // The older peer goes first, while the newer one owns the name, and only then the newer one.
  older.process.kill();
  ASSERT_TRUE(older.ended());
  newer.process.kill();
  ASSERT_TRUE(newer.ended());
  marker();
  // Each request ends exactly once, in the order in which its owner left the name.
  EXPECT_EQ(observer->ended, (std::vector<std::string>{held + "7", held + "8"}));
}

}  // namespace
}  // namespace app::credentials::url

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication application(argc, argv);
  // Declared after the application and therefore destroyed before it; it stays in place while all
  // the tests run.
  platform::dispatch::ScopedMainQueue mainQueue(platform::dispatch::QtMainQueue::create());
  return RUN_ALL_TESTS();
}

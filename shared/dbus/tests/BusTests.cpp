/*
 * Tests name claims, peer checks and served calls over a real session bus, with this one process
 * at both ends: `server` owns the name and exports the service, `client` is a second connection
 * with its own unique name. Both ends run the same executable, so a test gets acceptance or
 * refusal by choosing which Peer is expected. Handlers run on the main thread, so calls that must
 * reach the service are made through fromAnotherThread, because a blocking call on the main thread
 * would keep its own handler from running.
 */
#include <gtest/gtest.h>

#include "FromAnotherThread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/dbus/BusContract.h"
#include "shared/dbus/BusService.h"

namespace shared::dbus {
namespace {

// Serves as both the well-known name and the interface: callChecked sends the name it looked up as
// the interface, so the service has to be built with the same string.
const QString appName = QStringLiteral("org.example.Corvane.App");


// What the service did, in order. An access refusal adds to `errors` and not to `calls`; a wrong
// signature, an unknown method or a failing handler adds to neither.
struct Served {
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::thread::id thread;
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isConnected()) << "run the test under dbus-run-session";
    ASSERT_TRUE(claimName(server, appName));
  }
  // The service goes first, while its connection still holds the name. Disconnecting "client"
  // makes the next test's connectToBus open a new connection under that label, with a new unique
  // name, so nothing remembered about the old one applies to it.
  void TearDown() override {
    service.reset();
    server.interface()->unregisterService(appName);
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }

  // The handlers and the log write to this fixture through `this`, so the service must not outlive
  // it; TearDown resets it.
  void serve(Peer allowed) {
    std::vector<BusService::Method> methods{
        {std::string(method::reopen), "",
         [this](const QVariantList&) -> std::expected<void, BusService::Failure> {
           served.calls.push_back("reopen");
           served.thread = std::this_thread::get_id();
           return {};
         }},
        {std::string(method::handleURLRequest), "a{sv}",
         [this](const QVariantList& arguments) -> std::expected<void, BusService::Failure> {
           auto info = asUserInfo(arguments.value(0));
           if (!info) return std::unexpected(BusService::Failure{std::string(invalidArgsError), "no dictionary"});
           auto url = readText(*info, key::url);
           if (!url) return std::unexpected(BusService::Failure{std::string(invalidArgsError), url.error().message});
           served.calls.push_back("url " + url->value_or("<none>"));
           return {};
         }},
    };
    service = std::make_unique<BusService>(server, appName, std::move(allowed), std::move(methods),
                                           [this](const std::string& line) { served.errors.push_back(line); });
    ASSERT_TRUE(service->exportObject());
  }

  QDBusConnection server = QDBusConnection::sessionBus();
  QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
  std::unique_ptr<BusService> service;
  Served served;
  const Peer self{{selfExecutable()}};
  // Never started: it only has to be a path other than this test program's, so that a check
  // expecting it refuses both connections.
  const Peer stranger{{"/usr/bin/true"}};
};

TEST_F(Bus, AnExpectedCallerIsServedOnTheGuiThread) {
  serve(self);
  auto reopened = fromAnotherThread([&] { return callChecked(client, appName, self, method::reopen, {}); });
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto handed = fromAnotherThread([&] {
    return callChecked(client, appName, self, method::handleURLRequest,
                       {QVariant::fromValue(userInfo({{key::url, "https://example.org/x?y=1"}, {key::flowType, "scheme"}}))});
  });
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(served.calls, (std::vector<std::string>{"reopen", "url https://example.org/x?y=1"}));
  EXPECT_EQ(served.thread, std::this_thread::get_id());
  EXPECT_TRUE(served.errors.empty());
}

// The client expects this program and so sends the call; the refusal comes from the service, whose
// error name is turned back into the accessDenied kind by `call`. The colon that ends the expected
// log text is the first character of the caller's unique name.
TEST_F(Bus, AnotherProgramIsRefusedAndLogged) {
  serve(stranger);
  auto result = fromAnotherThread([&] { return callChecked(client, appName, self, method::reopen, {}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BusError::Kind::accessDenied);
  EXPECT_TRUE(served.calls.empty());
  ASSERT_EQ(served.errors.size(), 1u);
  EXPECT_NE(served.errors[0].find("Refused reopen from :"), std::string::npos) << served.errors[0];
}

TEST_F(Bus, AThirdProcessIsRefused) {
  serve(self);
  // dbus-send is a program of its own: same user, but not one of ours.
  QProcess sender;
  sender.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=") + appName,
                QStringLiteral("/"), appName + QStringLiteral(".reopen")});
  ASSERT_TRUE(sender.waitForStarted());
  // dbus-send waits for its reply, and the service answers on this thread, so events have to be
  // processed while the process runs. Waiting for it to finish without doing so would leave the
  // call unanswered.
  while (sender.state() != QProcess::NotRunning) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    sender.waitForFinished(10);
  }
  EXPECT_NE(sender.exitCode(), 0);
  EXPECT_TRUE(sender.readAllStandardError().contains("AccessDenied"));
  EXPECT_TRUE(served.calls.empty());
  EXPECT_EQ(served.errors.size(), 1u);
}

// The refusal happens on the sending side. Had the message gone out, the service, which allows
// this program, would have recorded a call or logged an error, so both lists must stay empty.
TEST_F(Bus, ASquatterOnTheNameReceivesNothing) {
  serve(self);
  // Found and remembered as the owner by a sender that expects this program...
  ASSERT_TRUE(fromAnotherThread([&] { return checkOwner(client, appName, self); }));
  // ...it runs this test program; a sender that expects another program sends nothing.
  auto result = fromAnotherThread([&] {
    return callChecked(client, appName, stranger, method::handleURLRequest,
                       {QVariant::fromValue(userInfo({{key::url, "secret"}}))});
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BusError::Kind::accessDenied);
  EXPECT_TRUE(served.calls.empty());
  EXPECT_TRUE(served.errors.empty());
}

TEST_F(Bus, WrongArgumentsAndUnknownMethodsGetErrorReplies) {
  serve(self);
  struct Case {
    std::string method;
    QVariantList arguments;
    BusError::Kind kind;
  };
  // The first two cases fail on the signature: "s" against "a{sv}", and "i" against none. The
  // third has the right signature and is refused by the handler, its url being one byte over the
  // limit. The last gets the unknown-method error, for which `call` has no kind of its own, so it
  // arrives as callFailed.
  const std::vector<Case> cases{
      {"handleURLRequest", {QStringLiteral("not a dictionary")}, BusError::Kind::invalidArgs},
      {"reopen", {1}, BusError::Kind::invalidArgs},
      {"handleURLRequest",
       {QVariant::fromValue(userInfo({{key::url, std::string(maxTextBytes + 1, 'a')}}))},
       BusError::Kind::invalidArgs},
      {"launchMissiles", {}, BusError::Kind::callFailed},
  };
  for (const auto& c : cases) {
    auto result = fromAnotherThread([&] { return callChecked(client, appName, self, c.method, c.arguments); });
    ASSERT_FALSE(result) << c.method;
    EXPECT_EQ(result.error().kind, c.kind) << c.method << ": " << result.error().message;
  }
  EXPECT_TRUE(served.calls.empty());
}

// The owner of a name is remembered; when it ends, the next call finds the name's new owner,
// checks it and reaches it.
TEST_F(Bus, ACallReachesTheNewOwnerAfterTheRememberedOneEnded) {
  const QString name = QStringLiteral("org.example.Corvane.Moving");
  std::vector<std::string> calls;
  auto serveAs = [&](const QString& connectionName) {
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    std::vector<BusService::Method> methods{
        {std::string(method::reopen), "",
         [&calls, connectionName](const QVariantList&) -> std::expected<void, BusService::Failure> {
           calls.push_back(connectionName.toStdString());
           return {};
         }}};
    // Exported before the name is claimed, so whoever finds the name's owner also finds the object
    // there.
    auto owner = std::make_unique<BusService>(connection, name, self, std::move(methods), [](const std::string&) {});
    EXPECT_TRUE(owner->exportObject());
    EXPECT_TRUE(claimName(connection, name));
    return owner;
  };
  auto reopen = [&] { return fromAnotherThread([&] { return callChecked(client, name, self, method::reopen, {}); }); };

  auto first = serveAs(QStringLiteral("first"));
  ASSERT_TRUE(reopen());
  // Reset before the disconnect, so that the object is unregistered while the connection is still
  // open.
  first.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("first"));
  // The bus has seen the first owner go before the second asks for the name.
  while (server.interface()->isServiceRegistered(name).value()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  auto second = serveAs(QStringLiteral("second"));
  // The remembered owner still passes its check, because its process is this one and is still
  // running. The call then goes to a unique name that no longer exists, the daemon's error marks
  // the owner as gone, and callChecked forgets it, asks for the owner again and calls the second
  // connection.
  const auto reached = reopen();
  EXPECT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  second.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

TEST_F(Bus, TheNameIsHeldWithoutQueueing) {
  // Names belong to connections, not processes: both connections are this program's, and the
  // second claim is refused all the same.
  auto second = claimName(client, appName);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, BusError::Kind::nameTaken);
  // Not queued: when the owner lets go, the name is free, not handed to the second connection.
  server.interface()->unregisterService(appName);
  EXPECT_FALSE(server.interface()->isServiceRegistered(appName).value());
  ASSERT_TRUE(claimName(server, appName));
}

// Needs no second thread: the lookup ends at the daemon's answer that the name has no owner, so no
// handler has to run here.
TEST_F(Bus, CallingANameWithoutOwner) {
  auto result = callChecked(client, QStringLiteral("org.example.Nobody"), self, method::reopen, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BusError::Kind::noOwner);
}

// A caller's user and process are looked up once per unique name; its program is compared with
// the expected ones on every check.
TEST_F(Bus, ARememberedCallerIsCheckedAgainEveryTime) {
  // A unique name, so its user and process are remembered after the first check. The rounds
  // alternate between an accepting and a refusing Peer to show that the verdict itself is not
  // kept.
  const QString name = client.baseService();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(checkCaller(server, name, self)) << round;
    const auto refused = checkCaller(server, name, stranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BusError::Kind::accessDenied);
  }
  // No connection is expected to hold this name, so the daemon cannot report its user and the
  // check fails.
  EXPECT_FALSE(checkCaller(server, QStringLiteral(":1.99999"), self));
}

// Many threads resolve and check the same names on one connection at once, each owner looked up
// afresh: every answer is right, and nothing is shared between the calls (run under TSan too).
TEST_F(Bus, OwnersAndCallersAreCheckedFromManyThreadsAtOnce) {
  serve(self);
  const QString callerName = client.baseService();
  std::atomic<int> right = 0;
  std::atomic<int> done = 0;
  constexpr int threads = 16;
  constexpr int rounds = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        // Makes this round ask the daemon again, unless another thread has stored the owner in
        // between; the answer must be right either way.
        forgetOwner(client, appName);
        const bool owner = checkOwner(client, appName, self).has_value();
        const bool caller = checkCaller(client, callerName, self).has_value();
        const bool nobody = !checkOwner(client, QStringLiteral("org.example.Nobody%1").arg(t), self).has_value();
        // A round counts only when all three answers are right, so 16 threads of 20 rounds must
        // reach exactly 320.
        if (owner && caller && nobody) ++right;
      }
      // Raised as a worker's last step, so the loop below stops processing events only when no
      // worker has a question left.
      ++done;
    });
  }
  while (done < threads) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(right.load(), threads * rounds);
}

// A value of another type reads as none, just like a missing key, even the byte array that Qt
// could turn into a string. The limit counts UTF-8 bytes, not characters; each 'a' is one byte, so
// "limit" sits exactly on it and is accepted, while "over" is one past it and is an error.
TEST(UserInfo, ReadsTextsOnlyAndBoundsTheirLength) {
  QVariantMap info;
  info.insert(QStringLiteral("text"), QStringLiteral("été"));
  info.insert(QStringLiteral("number"), 7);
  info.insert(QStringLiteral("bytes"), QByteArray("abc"));
  info.insert(QStringLiteral("limit"), QString(static_cast<qsizetype>(maxTextBytes), QLatin1Char('a')));
  info.insert(QStringLiteral("over"), QString(static_cast<qsizetype>(maxTextBytes) + 1, QLatin1Char('a')));
  using Read = std::expected<std::optional<std::string>, BusError>;
  EXPECT_EQ(readText(info, "text"), Read(std::optional<std::string>("été")));
  EXPECT_EQ(readText(info, "number"), Read(std::nullopt));
  EXPECT_EQ(readText(info, "bytes"), Read(std::nullopt));
  EXPECT_EQ(readText(info, "missing"), Read(std::nullopt));
  EXPECT_EQ(readText(info, "limit")->value_or("").size(), maxTextBytes);
  ASSERT_FALSE(readText(info, "over"));
  EXPECT_EQ(readText(info, "over").error().kind, BusError::Kind::invalidArgs);
}

}  // namespace
}  // namespace shared::dbus

#if defined(CORVANE_ADDRESS_SANITIZER)
// Qt is built without frame pointers, so a leak report's stack would stop at its first frame;
// here the slow unwinder follows it into Qt, for the suppressions and for whoever reads a report.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Made before any test runs, since the fixture opens its connections as it is constructed and
  // the service's calls are delivered through this thread's events.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

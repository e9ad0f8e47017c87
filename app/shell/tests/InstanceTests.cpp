// Two processes of the app on one private session bus: one instance per session, the hand-over
// of a second start, the caller check on the app's bus object.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace {

const QString peerPath = QStringLiteral(PEER_PATH);

// A running app whose output the test reads line by line.
class App {
 public:
  App(const QString& program, QStringList arguments, bool observe) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("PEER_OBSERVE"), observe ? QStringLiteral("1") : QStringLiteral("0"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
  }
  ~App() {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(5000)) process.kill();
      process.waitForFinished(5000);
    }
  }

  // Waits until standard output (or error) has shown `text`; false after the limit.
  bool waitFor(const QString& text, bool standardError = false) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      out += QString::fromUtf8(process.readAllStandardOutput());
      err += QString::fromUtf8(process.readAllStandardError());
      if ((standardError ? err : out).contains(text)) return true;
      if (timer.elapsed() > 20000 || process.state() == QProcess::NotRunning) {
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
        return (standardError ? err : out).contains(text);
      }
      process.waitForReadyRead(50);
    }
  }
  // Reads what the process has written so far. A request's action line is written before the
  // request is answered, so once its sender has ended the line is already in the pipe.
  void drain() {
    process.waitForReadyRead(100);
    out += QString::fromUtf8(process.readAllStandardOutput());
    err += QString::fromUtf8(process.readAllStandardError());
  }
  // Collects what is left once the process has ended.
  int finish() {
    process.waitForFinished(20000);
    out += QString::fromUtf8(process.readAllStandardOutput());
    err += QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  std::string dump() const { return ("stdout:\n" + out + "\nstderr:\n" + err).toStdString(); }

  QProcess process;
  QString out;
  QString err;
};

const QString url = QStringLiteral("https://a.example/sign?code=1");

TEST(Instance, ASecondStartHandsOverAndLeaves) {
  App first(peerPath, {QStringLiteral("hidden")}, true);
  ASSERT_TRUE(first.waitFor(QStringLiteral("ready"))) << first.dump();
  EXPECT_FALSE(first.out.contains(QStringLiteral("window shown")));

  // Only the agent speaks for its local web server: a second start that claims `localhost` is
  // handed over as `unknown`, and so is a direct call from a program that is not the agent.
  App second(peerPath, {QStringLiteral("url"), url, QStringLiteral("localhost")}, true);
  EXPECT_EQ(second.finish(), 0) << second.dump();
  EXPECT_FALSE(second.out.contains(QStringLiteral("action"))) << "the second start runs no app of its own";
  const QString handedOver = QStringLiteral(
      "action handleURLFromDistributedNotification(HandleURLRequestNotification(url: \"https://a.example/sign?code=1\", "
      "flowType: unknown))");
  ASSERT_TRUE(first.waitFor(handedOver)) << first.dump();
  // The peer as a direct caller (`variable` names the call, see InstancePeer.cpp): its exit code
  // and what it printed.
  const auto callDirectly = [](const QString& variable, int exitCode, const QString& printed) {
    App caller(peerPath, {}, false);
    caller.process.close();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, url);
    caller.process.setProcessEnvironment(environment);
    caller.process.start(peerPath, {});
    EXPECT_EQ(caller.finish(), exitCode) << caller.dump();
    EXPECT_TRUE(caller.out.contains(printed)) << caller.dump();
  };
  callDirectly(QStringLiteral("PEER_SEND_LOCALHOST"), 0, QStringLiteral("sent: ok"));
  // Only the agent may say that a page stopped waiting: the app itself, allowed to call for
  // anything else, is refused.
  callDirectly(QStringLiteral("PEER_SEND_ENDED"), 1, QStringLiteral("sent: only the agent may end a request"));
  first.drain();
  EXPECT_EQ(first.out.count(handedOver), 2) << first.dump();
  EXPECT_FALSE(first.out.contains(QStringLiteral("flowType: localhost"))) << first.dump();
  EXPECT_FALSE(first.out.contains(QStringLiteral("urlRequestEnded"))) << first.dump();

  // A start without argument raises the running app's window.
  App third(peerPath, {}, true);
  EXPECT_EQ(third.finish(), 0) << third.dump();
  EXPECT_TRUE(first.waitFor(QStringLiteral("window shown"))) << first.dump();

  // "hidden" hands over nothing.
  App fourth(peerPath, {QStringLiteral("hidden")}, true);
  EXPECT_EQ(fourth.finish(), 0) << fourth.dump();

  // A program that is neither the agent nor the app is refused and logged.
  QProcess stranger;
  stranger.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                               QStringLiteral("--dest=com.corvane.Corvane.devel"), QStringLiteral("/"),
                                               QStringLiteral("com.corvane.Corvane.devel.reopen")});
  ASSERT_TRUE(stranger.waitForFinished(20000));
  EXPECT_NE(stranger.exitCode(), 0);
  EXPECT_TRUE(stranger.readAllStandardError().contains("AccessDenied"));
  EXPECT_TRUE(first.waitFor(QStringLiteral("Refused reopen from"), true)) << first.dump();
  EXPECT_EQ(first.out.count(QStringLiteral("window shown")), 1) << first.dump();
}

TEST(Instance, ARequestBeforeObservationGetsAnErrorReplyTheSenderLogs) {
  App first(peerPath, {QStringLiteral("hidden")}, false);
  ASSERT_TRUE(first.waitFor(QStringLiteral("ready"))) << first.dump();
  App second(peerPath, {QStringLiteral("url"), url, QStringLiteral("scheme")}, false);
  EXPECT_EQ(second.finish(), 0) << second.dump();
  EXPECT_TRUE(second.err.contains(QStringLiteral("log other: The running instance did not take the request"))) << second.dump();
  first.drain();
  EXPECT_FALSE(first.out.contains(QStringLiteral("handleURLFromDistributedNotification"))) << first.dump();
}

TEST(Instance, ASquatterOnTheNameGetsNoURL) {
  // The same program under another path is not the installed app.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString copy = folder.filePath(QStringLiteral("Corvane"));
  ASSERT_TRUE(QFile::copy(peerPath, copy));
  QDir().mkpath(folder.filePath(QStringLiteral("Contents")));
  ASSERT_TRUE(QFile::copy(QFileInfo(peerPath).dir().filePath(QStringLiteral("Contents/Info.plist")),
                          folder.filePath(QStringLiteral("Contents/Info.plist"))));
  QFile::setPermissions(copy, QFileDevice::ExeOwner | QFileDevice::ReadOwner | QFileDevice::WriteOwner);

  App squatter(copy, {QStringLiteral("hidden")}, true);
  ASSERT_TRUE(squatter.waitFor(QStringLiteral("ready"))) << squatter.dump();
  App app(peerPath, {QStringLiteral("url"), url, QStringLiteral("localhost")}, true);
  EXPECT_EQ(app.finish(), 1) << app.dump();
  EXPECT_TRUE(app.err.contains(QStringLiteral("log other: Not handing over to the running instance"))) << app.dump();
  squatter.drain();
  EXPECT_FALSE(squatter.out.contains(QStringLiteral("handleURLFromDistributedNotification"))) << squatter.dump();
}

TEST(Instance, WithoutASessionBusTheAppRunsAlone) {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
  App alone(peerPath, {QStringLiteral("hidden")}, false);
  alone.process.close();
  alone.process.setProcessEnvironment([&] {
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
  }());
  alone.process.start(peerPath, {QStringLiteral("hidden")});
  ASSERT_TRUE(alone.waitFor(QStringLiteral("ready"))) << alone.dump();
  EXPECT_TRUE(alone.waitFor(QStringLiteral("log other: No session bus"), true)) << alone.dump();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

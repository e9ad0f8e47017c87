// nexalctl end to end: register, list, sign in with terminal consent, verify the redirect; and a
// transfer between two processes with data folders of their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace platform::nexal {
namespace {

struct Run {
  int status;
  std::string out;
};

// Runs nexalctl on the test's store with `input` on its standard input.
Run nexalctl(const testing::TempDir& temp, const std::string& arguments, const std::string& input = "") {
  const std::string command = "printf '%s' '" + input + "' | CORVANE_KEYCHAIN_DIR='" + (temp.path() / "keys").string() +
                              "' " NEXALCTL " --store '" + (temp.path() / "store" / "n.db").string() + "' " +
                              arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t read;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), read);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Nexalctl, RegisterSignInAndVerify) {
  testing::TempDir temp;
  EXPECT_EQ(nexalctl(temp, "migrate").status, 0);
  // Registration asks first: a no, or the end of the input, adds nothing and spends no token.
  const std::string registration = "register 'corvane://register?token=tok&handle=me&name=Me'";
  for (const std::string input : {"n\n", ""}) {
    auto declined = nexalctl(temp, registration, input);
    EXPECT_EQ(declined.status, 1) << input;
    EXPECT_TRUE(declined.out.empty()) << declined.out;
  }
  EXPECT_EQ(nexalctl(temp, "list").out, "");
  auto registered = nexalctl(temp, registration, "y\n");
  EXPECT_EQ(registered.status, 0);
  EXPECT_EQ(registered.out, "registered me\n");
  // --yes answers for the person; a used token fails before anyone is asked.
  EXPECT_EQ(nexalctl(temp, "--yes register 'corvane://register?token=tok2&handle=you'").out, "registered you\n");
  EXPECT_EQ(nexalctl(temp, registration, "y\n").status, 1);
  auto list = nexalctl(temp, "list");
  EXPECT_TRUE(list.out.starts_with("me\tMe\t")) << list.out;

  const std::string signIn =
      "signin 'corvane://self-issue?nonce=n42&handle=me&redirect_uri=https%3A%2F%2Fs.example%2Fcb'";
  auto declined = nexalctl(temp, signIn, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(declined.out.empty());
  auto allowed = nexalctl(temp, signIn, "y\n");
  ASSERT_EQ(allowed.status, 0);
  ASSERT_TRUE(allowed.out.starts_with("https://s.example/cb?handle=me&assertion=")) << allowed.out;
  const std::string redirect = allowed.out.substr(0, allowed.out.size() - 1);

  EXPECT_EQ(nexalctl(temp, "verify '" + redirect + "' --nonce n42").out, "valid\n");
  auto wrongNonce = nexalctl(temp, "verify '" + redirect + "' --nonce n43");
  EXPECT_EQ(wrongNonce.out, "invalid\n");
  EXPECT_EQ(wrongNonce.status, 1);
  EXPECT_EQ(nexalctl(temp, "bogus").status, 2);

  // "--" ends the options: what follows is the redirect, whatever it looks like. A report that
  // reads like an option is refused as a redirect, never taken for --help or another store.
  EXPECT_EQ(nexalctl(temp, "verify --nonce n42 -- '" + redirect + "'").out, "valid\n");
  for (const std::string operand : {"--help", "-h", "--", "https://s.example/cb?handle=me"}) {
    auto refused = nexalctl(temp, "verify --nonce n42 -- '" + operand + "'");
    EXPECT_EQ(refused.status, 2) << operand;
    EXPECT_EQ(refused.out, "") << operand;
  }
  // A profile whose handle reads like an option is reached after "--".
  ASSERT_EQ(nexalctl(temp, "--yes register 'corvane://register?token=tok3&handle=-h'").out, "registered -h\n");
  EXPECT_EQ(nexalctl(temp, "delete -- -h").out, "deleted -h\n");
}

// --help and -h print the usage and touch no store, named or not; `list` of a store without
// profiles says so on the standard error and prints nothing.
TEST(Nexalctl, HelpTouchesNoStoreAndAnEmptyListSaysSo) {
  testing::TempDir temp;
  const std::vector<std::string> environment{"HOME=" + temp.path().string(),
                                             "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                                             "CORVANE_KEYCHAIN_DIR=" + (temp.path() / "keys").string()};
  const std::string named = (temp.path() / "named" / "n.db").string();
  const std::vector<std::vector<std::string>> helps{{"--help"}, {"-h"}, {"--store", named, "-h"}, {"list", "--help"}};
  for (auto arguments : helps) {
    arguments.insert(arguments.begin(), NEXALCTL);
    auto process = testing::startChild(arguments, environment);
    const auto result = testing::finishChild(process);
    EXPECT_EQ(result.status, 0) << arguments.back();
    EXPECT_TRUE(result.out.starts_with("usage: nexalctl ")) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

  auto process = testing::startChild({NEXALCTL, "--store", named, "list"}, environment);
  const auto listed = testing::finishChild(process);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "");
  EXPECT_NE(listed.err.find("\nnexalctl: no profiles\n"), std::string::npos) << listed.err;

  // After "--", "--store x" is two operands: the store stays the one named before it, and the
  // command is refused with the usage on the standard error alone.
  process = testing::startChild({NEXALCTL, "--store", named, "verify", "--nonce", "n1", "--", "--store", "x"}, environment);
  const auto operands = testing::finishChild(process);
  EXPECT_EQ(operands.status, 2);
  EXPECT_EQ(operands.out, "");
  EXPECT_TRUE(operands.err.starts_with("nexalctl: store " + named + "\nusage: nexalctl ")) << operands.err;
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "x"));
}

// The key files in the test's keychain folder.
std::vector<std::filesystem::path> keyFiles(const testing::TempDir& temp) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "keys"))
    if (entry.path().extension() == ".item") files.push_back(entry.path());
  return files;
}

// `list` marks a profile whose key is gone or whose key file others could have written, and only
// those.
TEST(Nexalctl, ListMarksProfilesWhoseKeyCannotBeUsed) {
  testing::TempDir temp;
  ASSERT_EQ(nexalctl(temp, "--yes register 'corvane://register?token=t1&handle=gone'").status, 0);
  auto files = keyFiles(temp);
  ASSERT_EQ(files.size(), 1u);
  std::filesystem::remove(files[0]);
  ASSERT_EQ(nexalctl(temp, "--yes register 'corvane://register?token=t2&handle=open'").status, 0);
  files = keyFiles(temp);
  ASSERT_EQ(files.size(), 1u);
  ::chmod(files[0].c_str(), 0644);
  ASSERT_EQ(nexalctl(temp, "--yes register 'corvane://register?token=t3&handle=fine'").status, 0);

  const std::string listed = nexalctl(temp, "list").out;
  auto lineOf = [&](const std::string& handle) {
    const auto at = listed.find(handle + "\t");
    return at == std::string::npos ? std::string() : listed.substr(at, listed.find('\n', at) - at);
  };
  EXPECT_TRUE(lineOf("gone").ends_with("\tkey unusable: The specified item could not be found in the keychain.")) << listed;
  EXPECT_TRUE(lineOf("open").ends_with(" is open to others.")) << listed;
  EXPECT_NE(lineOf("fine"), "");
  EXPECT_EQ(lineOf("fine").find("key unusable"), std::string::npos) << listed;
}

// One nexalctl process of a "device": its own data and keychain folders, the shared runtime folder.
class Device {
 public:
  Device(const testing::TempDir& temp, const std::string& name)
      : data_(temp.path() / name / "data"), keys_(temp.path() / name / "keys"), runtime_(temp.path() / "run") {
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }

  using Process = testing::ChildProcess;

  Process start(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args{NEXALCTL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return testing::startChild(std::move(args), {"XDG_DATA_HOME=" + data_.string(), "CORVANE_KEYCHAIN_DIR=" + keys_.string(),
                                                 "XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + data_.string()});
  }

  // Runs to the end with `input` on standard input.
  Run run(const std::vector<std::string>& arguments, const std::string& input = "") const {
    Process process = start(arguments);
    if (!input.empty()) (void)!::write(process.in, input.data(), input.size());
    return finish(process);
  }

  static std::string readLine(const Process& process) { return testing::readChildLine(process, 20'000); }
  // Collects the output and the exit status; the standard error is kept in `lastError`.
  Run finish(Process& process) const {
    auto result = testing::finishChild(process);
    lastError = std::move(result.err);
    return {result.status, std::move(result.out)};
  }

  mutable std::string lastError;

 private:
  std::filesystem::path data_, keys_, runtime_;
};

// The fields of `nexalctl list`: handle, name, created, root fingerprint, "chain N".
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

TEST(NexalctlTransfer, TwoProcessesMoveAProfile) {
  testing::TempDir temp;
  Device exporter(temp, "a"), importer(temp, "b");
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t1&handle=me&name=Me"}).status, 0);

  auto exporting = exporter.start({"export", "me"});
  const std::string started = Device::readLine(exporting);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  const std::string code = started.substr(8);
  EXPECT_EQ(code.size(), 9u);
  auto imported = importer.run({"import", code});
  EXPECT_EQ(imported.status, 0) << importer.lastError;
  EXPECT_EQ(imported.out, "started\nrequestsToSign\nreceivedSigned\nmanifestReceived me\nimported me\n");
  auto exported = exporter.finish(exporting);
  EXPECT_EQ(exported.status, 0) << exporter.lastError;
  EXPECT_EQ(exported.out, "received\n");

  const auto original = fields(exporter.run({"list"}).out);
  const auto copy = fields(importer.run({"list"}).out);
  ASSERT_EQ(original.size(), 5u);
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[0], "me");
  EXPECT_EQ(copy[3], original[3]);  // the same root
  EXPECT_EQ(original[4], "chain 2\n");
  EXPECT_EQ(copy[4], "chain 3\n");
  // The importer signs with a key in its own keychain folder, certified by its own chain.
  auto signedIn = importer.run({"signin", "corvane://self-issue?nonce=n1&redirect_uri=https%3A%2F%2Fs.example%2Fcb"}, "y\n");
  ASSERT_EQ(signedIn.status, 0) << importer.lastError;
  EXPECT_EQ(importer.run({"verify", signedIn.out.substr(0, signedIn.out.size() - 1), "--nonce", "n1"}).out, "valid\n");

  EXPECT_EQ(importer.run({"import", code}).status, 1);
  EXPECT_NE(importer.lastError.find("No export is waiting for this code."), std::string::npos) << importer.lastError;
}

TEST(NexalctlTransfer, InterruptAndTimeOuts) {
  testing::TempDir temp;
  Device exporter(temp, "a"), importer(temp, "b");
  ASSERT_EQ(exporter.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);

  // Ctrl-C cancels the running export.
  auto interrupted = exporter.start({"export", "me"});
  ASSERT_TRUE(Device::readLine(interrupted).starts_with("started "));
  ::kill(interrupted.pid, SIGINT);
  EXPECT_EQ(exporter.finish(interrupted).status, 1);
  EXPECT_NE(exporter.lastError.find("The export was canceled."), std::string::npos) << exporter.lastError;

  // Nobody imports.
  EXPECT_EQ(exporter.run({"--timeout-ms", "30", "export", "me"}).status, 1);
  EXPECT_NE(exporter.lastError.find("did not answer in time"), std::string::npos) << exporter.lastError;

  // The exporter stops before it endorses: the importer gives up and keeps nothing.
  auto stopped = exporter.start({"export", "me"});
  const std::string started = Device::readLine(stopped);
  ASSERT_TRUE(started.starts_with("started "));
  ::kill(stopped.pid, SIGSTOP);
  EXPECT_EQ(importer.run({"--timeout-ms", "50", "import", started.substr(8)}).status, 1);
  EXPECT_NE(importer.lastError.find("did not answer in time"), std::string::npos) << importer.lastError;
  EXPECT_EQ(importer.run({"list"}).out, "");
  ::kill(stopped.pid, SIGCONT);
  ::kill(stopped.pid, SIGINT);
  EXPECT_EQ(exporter.finish(stopped).status, 1);
}

// Without --store nexalctl uses the app's store: <data>/<catalog folder>/<catalog folder>-rust.db,
// and says so.
TEST(NexalctlStore, UsesTheAppsStoreByDefault) {
  testing::TempDir temp;
  Device device(temp, "a");
  ASSERT_EQ(device.run({"--yes", "register", "corvane://register?token=t1&handle=me"}).status, 0);
  const std::string folder = CORVANE_CATALOG_FOLDER;
  const auto store = temp.path() / "a" / "data" / folder / (folder + "-rust.db");
  EXPECT_TRUE(std::filesystem::exists(store));
  EXPECT_NE(device.lastError.find("nexalctl: store " + store.string()), std::string::npos) << device.lastError;
  EXPECT_TRUE(device.run({"list"}).out.starts_with("me\t"));
}

// Errors read as sentences (the structured form only with --json); a code that cannot be one is
// refused before the store or the spool is touched, in words that differ from a wrong code's.
TEST(NexalctlErrors, PlainSentencesAndMalformedCodes) {
  testing::TempDir temp;
  Device device(temp, "a");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {{"import", "ABCDEFGHJ"}, 1, "nexalctl: No export is waiting for this code."},
      {{"import", "abcd-efghj"}, 1, "nexalctl: No export is waiting for this code."},
      {{"import", "abc"}, 2, "nexalctl: That is not a transfer code: it has 3 letters and digits, and a code has 9."},
      {{"import", "ABCDEFGHJK"}, 2, "it has 10 letters and digits"},
      {{"import", "ABCD$FGHJ"}, 2, "a code holds only the letters A-Z and the digits 0-9"},
      {{"--json", "import", "ABCDEFGHJ"}, 1, R"("Name":"unknownToken")"},
      {{"signin", "corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=nobody"}, 1,
       "nexalctl: There is no matching profile."},
      {{"export", "nobody"}, 1, "nexalctl: There is no matching profile."},
      {{"register", "corvane://register?handle=x"}, 1, "nexalctl: The request has no token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(device.run(c.arguments).status, c.status);
    EXPECT_NE(device.lastError.find(c.said), std::string::npos) << device.lastError;
    EXPECT_EQ(device.lastError.find("-->("), std::string::npos) << device.lastError;
    // A malformed code never reaches the store: nothing is created for it.
    if (c.status == 2) {
      EXPECT_EQ(device.lastError.find("nexalctl: store"), std::string::npos) << device.lastError;
    }
  }
}

}  // namespace
}  // namespace platform::nexal

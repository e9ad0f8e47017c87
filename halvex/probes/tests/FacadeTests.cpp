/*
 * Runs the public Halvex calls end to end over a prepared host and compares the JSON, the wire
 * bytes, the dictionary and the message with golden files or expected parts. Further tests check
 * what reaches the caller's log hook, including complaints of the protobuf runtime, and how
 * invalid UTF-8 from the caller is repaired. The last test probes the machine it runs on and
 * checks the result against facts gathered separately.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "PostureTestHost.h"
#include "halvex/Halvex.h"

namespace halvex {
namespace {

using testing::fixture;
using testing::PostureTestHost;
using testing::textFact;

// Newlines at the end are dropped, so a golden file may end with one. A file that cannot be opened
// gives an empty string, and the comparison then fails.
std::string readGolden(const std::string& name) {
  std::ifstream in(fixture("golden") / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte such as 0xff could be negative as a char and index in front of the
    // digits. 0xaf gives index 10 and then 15, hence "af".
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
    // Separators go only between bytes: a newline after every 32nd (index 31, 63 and so on),
    // otherwise a space. Nothing follows the last byte, which matches the trimmed text from
    // readGolden.
    if (i + 1 < bytes.size()) out += (i % 32 == 31) ? '\n' : ' ';
  }
  return out;
}

// The fixture Mac: everything installed, FileVault on, a password but no fingerprint reader.
std::shared_ptr<PostureTestHost> fixtureMac() {
  auto runner = std::make_shared<FakeToolRunner>();
  runner->record("/usr/sbin/spctl", std::vector<std::string>{"--status"}, ProcessResult(0, "assessments enabled\n", ""));
  runner->record("/usr/bin/fdesetup", std::vector<std::string>{"status"}, ProcessResult(0, "FileVault is On.\n", ""));
  runner->record("/usr/bin/passwd", std::vector<std::string>{"-S"},
                 ProcessResult(0, "alice P 2024-11-02 0 99999 7 -1\n", ""));
  // The recorded tool replies above and the fixture tree together make up this host, so a change
  // to either one can change the golden files.
  auto host = std::make_shared<PostureTestHost>(fixture("posture-full"), runner, "mac-mini");
  host->enclave = false;
  // This is the key that a volume lookup falls back on when the disk description gives no name.
  host->resourceValues[{"/", "NSURLVolumeNameKey"}] = textFact("Macintosh HD");
  return host;
}

TEST(FacadeTest, GoldenJsonAndBytes) {
  const auto host = fixtureMac();
  const auto json = Halvex::json("6F9619FF-8B86-D011-B42D-00C04FC964FF", "2.4.1", {}, *host);
  // Stops the test on failure, because the next line reads the value, which an error result does
  // not have.
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, readGolden("posture-full.json"));

  const auto bytes = Halvex::serialized("6F9619FF-8B86-D011-B42D-00C04FC964FF", "2.4.1", {}, *host);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(hex(*bytes), readGolden("posture-full.hex"));

  // Every call probes afresh: the message is the same each time, and so are the tools asked.
  EXPECT_EQ(Halvex::deserializedHalvex("6F9619FF-8B86-D011-B42D-00C04FC964FF", "2.4.1", {}, *host).SerializeAsString(),
            *bytes);
}

TEST(FacadeTest, DictionaryKeysAndLogLines) {
  const auto host = fixtureMac();
  std::vector<std::pair<LogType, std::string>> lines;
  const auto dictionary = Halvex::halvexAsDictionary(
      "", "2.4.1", [&](LogType type, const std::string& text) { lines.emplace_back(type, text); }, *host);
  ASSERT_TRUE(dictionary) << dictionary.error().text();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary->items()) keys.push_back(key);
  // Sorted so that the comparison does not depend on the order in which the dictionary lists its
  // keys.
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "appInstanceId", "appVersion", "applications", "authentication",
                                            "deviceType", "hardwareSerialNum", "hardwareUuid", "hostname", "osVersion",
                                            "platform", "securitySoftware", "volumes"}));
  // An empty app instance identifier still has its answer, and no value.
  EXPECT_EQ((*dictionary)["appInstanceId"], nlohmann::json::parse(R"({"answer":{"type":"VALUE"}})"));
  // The serial number cannot be read: ERROR without a text.
  EXPECT_EQ((*dictionary)["hardwareSerialNum"], nlohmann::json::parse(R"({"answer":{"type":"ERROR"}})"));

  // The unreadable serial number gives an ERROR answer but no log line, so the detected apps are
  // the only entry expected.
  const std::vector<std::pair<LogType, std::string>> expected{
      {LogType::info, "detected apps: [DetectedApp(name: \"CrowdStrike Falcon Sensor\", publisher: \"CrowdStrike, "
                      "Inc.\", installLocation: \"/Library/CS\", identifier: \"com.crowdstrike.falcon.sensor\")]"}};
  EXPECT_EQ(lines, expected);
}

TEST(FacadeTest, NoDetectedAppsAndNothingReadable) {
  PostureTestHost host("/nonexistent");
  host.enclave = std::unexpected(std::string("No keychain."));
  std::vector<std::pair<LogType, std::string>> lines;
  const auto message =
      Halvex::deserializedHalvex("id", "1.0", [&](LogType type, const std::string& text) { lines.emplace_back(type, text); }, host);
  EXPECT_EQ(message.answer().type(), device::VALUE);
  // With no agent found the section is still there with a VALUE answer, which tells an empty list
  // from a section that was never filled.
  EXPECT_TRUE(message.has_applications());
  EXPECT_EQ(message.applications().answer().type(), device::VALUE);
  EXPECT_EQ(message.applications().software_size(), 0);
  EXPECT_FALSE(message.has_authorization_settings());
  EXPECT_EQ(message.core(), device::GO);
  // back() on an empty vector is undefined, hence the assertion. Lines before the last are not
  // checked; what matters is that the detected apps come at the end.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (std::pair<LogType, std::string>{LogType::info, "detected apps: []"}));
  // Without a hook the message is the same.
  EXPECT_EQ(Halvex::deserializedHalvex("id", "1.0", {}, host).SerializeAsString(), message.SerializeAsString());
}

TEST(FacadeTest, CallerTextsThatAreNotUtf8AreRepaired) {
  const auto host = fixtureMac();
  // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes its own replacement character, the
  // bytes ef bf bd, and the text around them is kept.
  const std::string id = "6F9619FF-\xff\xfe-id";
  // 0xc3 opens a two-byte sequence that the end of the string cuts off; it becomes a single
  // replacement character.
  const std::string version = "2.4\xc3";
  const auto bytes = Halvex::serialized(id, version, {}, *host);
  ASSERT_TRUE(bytes) << bytes.error().text();
  Qv_Halvex parsed;
  ASSERT_TRUE(parsed.ParseFromString(*bytes));  // the schema's own parser takes it
  EXPECT_EQ(parsed.app_instance_id().value(), "6F9619FF-\xef\xbf\xbd\xef\xbf\xbd-id");
  EXPECT_EQ(parsed.app_version().value(), "2.4\xef\xbf\xbd");

  const auto json = Halvex::halvexAsDictionary(id, version, {}, *host);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ((*json)["appInstanceId"]["value"], "6F9619FF-\xef\xbf\xbd\xef\xbf\xbd-id");
  EXPECT_EQ((*json)["appVersion"]["value"], "2.4\xef\xbf\xbd");
}

// Wire bytes of a message whose host name is not UTF-8: the runtime complains when it parses them.
std::string messageWithBadText() {
  Qv_Halvex message;
  message.mutable_hostname()->set_value("QQQQ");
  std::string bytes = message.SerializeAsString();
  // Four bytes take the place of four, so the length stored in front of the field stays correct
  // and only the text is invalid.
  bytes.replace(bytes.find("QQQQ"), 4, "\xff\xff\xff\xff");
  return bytes;
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    // Flushed before descriptor 2 is redirected, so that earlier buffered output still goes to the
    // real standard error and not into the capture.
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  // Standard error is put back before the file behind it is closed. After text() the restore has
  // already been done and does nothing.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture before reading: anything written to standard error afterwards goes to its old
  // target.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    // c is an int so that EOF stays distinct from a byte 0xff in the captured text.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void restore() {
    // -1 marks the descriptor as already restored. A second close could hit an unrelated file that
    // has been given the same number since.
    if (saved_ < 0) return;
    // Must come before the descriptor is switched back, or text still in the buffer would miss the
    // capture file.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// A host that makes the protobuf runtime write a message while the facade asks it for facts.
class RuntimeComplainingHost : public PostureTestHost {
 public:
  using PostureTestHost::PostureTestHost;
  // The facade calls this while it builds the message, so the failed parse makes the runtime
  // complain in the middle of a facade call.
  std::string hostName() const override {
    Qv_Halvex parsed;
    EXPECT_FALSE(parsed.ParseFromString(messageWithBadText()));
    return "host";
  }
};

TEST(FacadeTest, RuntimeMessagesGoThroughTheCallersHookOnly) {
  RuntimeComplainingHost host("/nonexistent");
  std::vector<std::pair<LogType, std::string>> lines;
  const LogHook hook = [&](LogType type, const std::string& text) { lines.emplace_back(type, text); };
  StderrCapture captured;
  ASSERT_TRUE(Halvex::json("id", "1.0", hook, host));
  // Other lines, such as the detected apps, reach the hook too, so only errors with this text are
  // counted. Exactly one means the complaint was neither lost nor repeated.
  const auto runtimeLines = std::ranges::count_if(lines, [](const auto& line) {
    return line.first == LogType::error && line.second.find("invalid UTF-8") != std::string::npos;
  });
  EXPECT_EQ(runtimeLines, 1);
  // Outside a facade call, and in a call without a hook, the message goes nowhere.
  const auto before = lines.size();
  Qv_Halvex parsed;
  EXPECT_FALSE(parsed.ParseFromString(messageWithBadText()));
  // The host triggers the complaint again, this time without a hook. The lines must not grow,
  // which shows that the hook of the earlier call is no longer in use.
  Halvex::deserializedHalvex("id", "1.0", {}, host);
  EXPECT_EQ(lines.size(), before);
  // Comes last because text() ends the capture; the calls above have to run while it is still
  // active.
  EXPECT_EQ(captured.text(), "");
}

// The machine this runs on, probed for real.
TEST(FacadeLiveTest, AnswersHonestly) {
  // With neither hook nor host given, the call uses its defaults and probes the real machine.
  const auto dictionary = Halvex::halvexAsDictionary("live-test", "0.0.1");
  ASSERT_TRUE(dictionary) << dictionary.error().text();
  nlohmann::json posture = *dictionary;  // a copy: reading a missing key gives null
  EXPECT_EQ(posture["platform"], "MACOS");
  char name[256] = {};
  // The buffer starts as all zeros and its last byte is held back, so the name is terminated even
  // if it is cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(posture["hostname"]["value"], name);

  // None of the built-in protection exists here.
  auto& software = posture["securitySoftware"]["software"];
  // The size is asserted because the checks below use the fixed positions 0 to 3.
  ASSERT_EQ(software.size(), 4u);
  EXPECT_EQ(software[0]["version"]["answer"]["error"], "XProtect is not installed");
  EXPECT_EQ(software[1]["version"]["answer"]["error"], "MRT is not installed");
  EXPECT_EQ(software[2]["enabled"]["answer"]["error"], "Failed to determine if gatekeeper is enabled");
  EXPECT_EQ(software[3]["enabled"]["answer"]["error"], "Failed to determine if firewall is enabled");

  // No paired watch on this platform.
  EXPECT_EQ(posture["authentication"]["isWatchAuthenticationEnabled"], nlohmann::json::parse(R"({"answer":{"type":"VALUE"}})"));

  // FileVault is what the root device says, and the volumes are those of the mount table.
  const auto fdesetup = liveHost().toolAnsweredInProcess("/usr/bin/fdesetup", std::vector<std::string>{"status"});
  ASSERT_TRUE(fdesetup);
  auto& filevault = posture["volumes"]["filevault"];
  // A failed tool run must show as UNKNOWN. The other two branches tell on from off by the tool's
  // exact output.
  if (!fdesetup->succeeded()) {
    EXPECT_EQ(filevault["answer"]["type"], "UNKNOWN");
  } else if (fdesetup->standardOutput == "FileVault is On.\n") {
    // FileVault being on appears as an answer without a value, while off is spelled out as a
    // value.
    EXPECT_EQ(filevault, nlohmann::json::parse(R"({"answer":{"type":"VALUE"}})"));
  } else {
    EXPECT_EQ(filevault["value"], "FILE_VAULT_OFF");
  }
  // The mount table is read a second time here, so a volume mounted or removed since the
  // dictionary was made would change the count.
  const auto urls = liveHost().mountedVolumeURLs();
  ASSERT_TRUE(urls);
  // No volumes at all is reported as an error text, not as an empty list.
  if (urls->empty()) {
    EXPECT_EQ(posture["volumes"]["answer"]["error"], "Error while fetching volumes. No volumes found.");
  } else {
    EXPECT_EQ(posture["volumes"]["volumes"].size(), urls->size());
  }
}

}  // namespace
}  // namespace halvex

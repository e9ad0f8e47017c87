// verifyCodeSignature: its log lines and the key it trusts.
#include <gtest/gtest.h>

#include "CodesignTestSupport.h"
#include "InstallTestSupport.h"
#include "shared/install/CodeSignature.h"

namespace {

using namespace codesigntest;
using installtest::RecordedLog;
using shared::InstallLogType;
using shared::verifyCodeSignature;

// One row of the table: `prepare` gets a freshly signed bundle, may alter it, and names the path
// to check. An empty `expectedIdentifier` asks for no particular identifier.
struct Case {
  const char* name;
  std::function<std::string(const fs::path& app)> prepare;  // returns the path to check
  std::optional<std::string> expectedIdentifier;
  std::string key;
  std::optional<std::string> error;  // the one error line, or none when the check passes
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class VerifyCodeSignature : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyCodeSignature, LogsWhatItChecksAndWhyItRefuses) {
  TempFolder temp;
  const fs::path app = makeSignedBundle(temp.path());
  const std::string path = GetParam().prepare(app);
  RecordedLog log;
  const bool ok = verifyCodeSignature(path, GetParam().expectedIdentifier, log.sink(), GetParam().key);
  EXPECT_EQ(ok, !GetParam().error);
  // An assertion that stops the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front(), std::pair(InstallLogType::standard, "Verifying code signature: " + path));
  if (GetParam().error) {
    EXPECT_EQ(log.errors(), std::vector<std::string>{*GetParam().error});
    // The opening line and the error make two: a refusal gives one reason and logs nothing after
    // it.
    EXPECT_EQ(log.lines.size(), 2u);
  } else {
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

const std::string kTestKey = testKey().publicPem();

// Three errors are told apart: a path that is not there, a key that does not load, and a signature
// that does not hold. A missing signature, another key, another identifier and a changed file all
// end in the last one, so the log does not say which it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyCodeSignature,
    ::testing::Values(
        Case{"signed", [](const fs::path& app) { return app.string(); }, kAppIdentifier, kTestKey, std::nullopt},
        Case{"signed_any_identifier", [](const fs::path& app) { return app.string(); }, std::nullopt, kTestKey, std::nullopt},
        Case{"nested_code", [](const fs::path& app) { return (app / "Contents/LoginItems/Agent").string(); }, kAgentIdentifier, kTestKey,
             std::nullopt},
        Case{"missing_path", [](const fs::path& app) { return (app.parent_path() / "Missing.app").string(); }, std::nullopt, kTestKey,
             "Failed to create static security code"},
        Case{"key_does_not_load", [](const fs::path& app) { return app.string(); }, std::nullopt, "-----BEGIN PUBLIC KEY-----\n",
             "Failed to create requirement"},
        Case{"unsigned",
             [](const fs::path& app) {
               fs::remove_all(app / "Contents/CodeSignature");
               return app.string();
             },
             std::nullopt, kTestKey, "Failed to validate signature"},
        Case{"other_key", [](const fs::path& app) { return app.string(); }, std::nullopt, otherKey().publicPem(),
             "Failed to validate signature"},
        Case{"wrong_identifier", [](const fs::path& app) { return app.string(); }, "com.corvane.installer.macos", kTestKey,
             "Failed to validate signature"},
        Case{"changed_file",
             [](const fs::path& app) {
               // The file is rewritten after signing while key and identifier stay right, so only
               // its content can cause the refusal.
               writeFile(app / "Test", "#!/bin/sh\necho changed program\n", 0755);
               return app.string();
             },
             kAppIdentifier, kTestKey, "Failed to validate signature"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// These calls leave out the key, so the default one decides.
TEST(VerifyCodeSignature, TrustsTheKeyTheBuildEmbeds) {
  // Signed by the build with its own key.
  EXPECT_TRUE(verifyCodeSignature(CORVANE_SIGNED_FIXTURE, "com.corvane.test.fixture"));
  // The same fixture under another identifier must fail, which shows that the pass above did not
  // come from ignoring the identifier.
  EXPECT_FALSE(verifyCodeSignature(CORVANE_SIGNED_FIXTURE, "com.corvane.other"));
  // Signed by a test key: the build does not trust it.
  TempFolder temp;
  const fs::path app = makeSignedBundle(temp.path());
  RecordedLog log;
  // The bundle and identifier are those of the "signed" case, which passes when given the test
  // key; here only the key differs.
  EXPECT_FALSE(verifyCodeSignature(app.string(), kAppIdentifier, log.sink()));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to validate signature"});
}

}  // namespace

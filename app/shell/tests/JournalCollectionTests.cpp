/*
 * Runs one end-to-end check inside a private journal. The body sends one line through the live log
 * outputs and another straight to the journal sink, then repeats log collection on a virtual
 * global queue until the revealed file holds the first. It reports by its returned string, empty
 * when all checks held, and the outer test turns that result into a skip or an expectation. The
 * data and state folders and the info dictionary are set before the environment is built, because
 * the subsystem and the folder of the collected file are checked against them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PrivateJournal.h"
#include "app/shell/LoggingEnvironment.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/foundation/InfoDictionary.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;

// The app logs through the live writer into a real journald, and log collection reads the lines
// back from the journal into the collected file.
TEST(JournalCollection, LinesLoggedToJournaldAreCollectedIntoTheFile) {
  auto run = corvane_test::withPrivateJournal([]() -> std::string {
    char pattern[] = "/tmp/corvane-collect-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // The bundle identifier reappears as the subsystem of the collected line, and the catalog name
    // as the folder between the data home and "logs"; both are compared below.
    platform::foundation::InfoDictionary::install({{"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", "com.corvane.app"},
                                                   {"XCCONFIG_CATALOG_FOLDER_NAME_MACOS", "Catalog"}});
    auto log = logOperation(LogOutputs::live());
    SetupLookup setup = [log] { return SetupEnvironment{architecture::Effect<architecture::Never>::none(), {}, {}, log}; };
    auto services = LogFolderServices::live();
    std::vector<fs::path> revealed;
    services.reveal = [&](const fs::path& file) { revealed.push_back(file); };
    auto environment = LoggingEnvironment::live(setup, services);

    environment.logError(LogCategory::other, "collect me").run([](architecture::Never) {});
    platform::log::makeJournalSink()->write(
        platform::log::Entry{LogType::info, "org.elsewhere", "other", "not ours", "a.cpp", "f", 1});

    auto loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
    platform::dispatch::ScopedGlobalQueue global(loop);
    std::string text;
    // A line just written may not be readable from the journal yet, so each attempt runs the whole
    // collection again instead of reading once.
    bool collected = corvane_test::eventually([&] {
      // Clearing first makes a count of one mean that this attempt revealed a file, not an earlier
      // one.
      revealed.clear();
      environment.collectAndPersistLogs.run([](architecture::Never) {});
      loop->runUntilIdle();
      if (revealed.size() != 1) return false;
      std::ifstream in(revealed[0]);
      std::stringstream content;
      content << in.rdbuf();
      text = content.str();
      return text.find("collect me") != std::string::npos;
    });
    fs::remove_all(root);
    if (!collected) return "the collected file never held the line; last text: " + text;
    if (text.find("not ours") != std::string::npos) return "a line of another subsystem was collected";
    // Reached only after an attempt that revealed exactly one file, so index 0 is in range.
    if (revealed[0].parent_path() != root / "share" / "Catalog" / "logs") return "file in " + revealed[0].string();
    // "2021-01-05 14:03:22 +0000: sender subsystem process category message"
    std::string expectedTail = " +0000: " + platform::log::programName() + " com.corvane.app " +
                               platform::log::processName() + " other [LoggingEnvironment.cpp:LoggingEnvironment:";
    // The date and time take 19 characters, so the fixed part is compared from offset 19. The size
    // is tested first because substr throws when the offset lies past the end. The source line
    // number after the last colon is left out of the comparison.
    if (text.size() < 19 + expectedTail.size() || text.substr(19, expectedTail.size()) != expectedTail)
      return "line: " + text;
    // Matching the very end also shows that no newline and no further record follows the line.
    if (!text.ends_with("] collect me")) return "line end: " + text;
    return "";
  });
  if (!run.ran) GTEST_SKIP() << run.message;
  EXPECT_EQ(run.message, "");
}

}  // namespace
}  // namespace app::shell

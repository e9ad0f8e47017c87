/*
 * Runs real shell scripts and system tools to pin down what the process runner reports: an exit or
 * signal status, both output streams as valid UTF-8, and -1 with a reason when a launch fails. The
 * last test starts a tool without waiting, so it has no result to inspect and polls for a file the
 * tool creates.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "halvex/probes/Process.h"

namespace halvex {
namespace {

ProcessResult shell(const std::string& script) { return Process::execute("/bin/sh", std::vector<std::string>{"-c", script}); }

// The octal escapes are decoded by the shell's printf: 303 251 are the bytes C3 A9, and 342 202
// 254 are E2 82 AC, the euro sign. Decoding each chunk alone would turn the halves into
// replacement characters.
TEST(ProcessTest, CharacterSplitAcrossTwoWritesStaysWhole) {
  // "é" is written one byte at a time, with a pause, so the reader sees two chunks.
  const auto result = shell("printf '\\303'; sleep 0.02; printf '\\251\\n'; printf '\\342\\202' >&2; sleep 0.02; printf '\\254' >&2");
  EXPECT_EQ(result.terminationStatus, 0);
  EXPECT_EQ(result.standardOutput, "\u00e9\n");
  EXPECT_EQ(result.standardError, "\u20ac");
}

TEST(ProcessTest, InvalidBytesBecomeReplacementCharacters) {
  const auto result = shell("printf 'a\\377b'");
  EXPECT_EQ(result.standardOutput, "a\ufffdb");
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds, first on standard error, then on standard output: a runner that
  // read the streams one after the other would wait forever.
  constexpr int kBytes = 200 * 1024;
  // The byte count repeats kBytes, 200 * 1024 = 204800, so change both together.
  const auto result = shell("head -c 204800 /dev/zero | tr '\\0' e >&2; head -c 204800 /dev/zero | tr '\\0' o");
  EXPECT_EQ(result.terminationStatus, 0);
  EXPECT_EQ(result.standardOutput, std::string(kBytes, 'o'));
  EXPECT_EQ(result.standardError, std::string(kBytes, 'e'));
}

TEST(ProcessTest, StatusesAndOutputs) {
  struct Case {
    const char* name;
    std::string launchPath;
    std::optional<std::vector<std::string>> arguments;
    // A tool ended by a signal reports the bare signal number, 9 here and not the shell's 137.
    std::int32_t status;
    std::string output, error;
  };
  // In the echo case the empty argument still earns its own separator, which gives the two spaces
  // before "c".
  const Case cases[] = {
      {"writes nothing", "/bin/true", std::nullopt, 0, "", ""},
      {"exit status 1 keeps its output", "/bin/sh", std::vector<std::string>{"-c", "echo out; echo err >&2; exit 1"}, 1,
       "out\n", "err\n"},
      {"arguments passed unsplit", "/bin/echo", std::vector<std::string>{"a  b", "", "c"}, 0, "a  b  c\n", ""},
      {"no arguments", "/bin/echo", std::nullopt, 0, "\n", ""},
      {"ended by a signal", "/bin/sh", std::vector<std::string>{"-c", "kill -9 $$"}, 9, "", ""},
  };
  for (const Case& c : cases) {
    const auto result = Process::execute(c.launchPath, c.arguments);
    EXPECT_EQ(result.terminationStatus, c.status) << c.name;
    EXPECT_EQ(result.standardOutput, c.output) << c.name;
    EXPECT_EQ(result.standardError, c.error) << c.name;
    EXPECT_EQ(result.succeeded(), c.status == 0) << c.name;
  }
}

TEST(ProcessTest, LaunchFailuresAreStatusMinusOneWithAReason) {
  // A missing file, a folder, a file that is not a program and a relative name must look alike to
  // the caller.
  for (const std::string path : {"/nonexistent/tool", "/tmp", "/etc/os-release", "relative-tool"}) {
    const auto result = Process::execute(path);
    EXPECT_EQ(result.terminationStatus, -1) << path;
    EXPECT_FALSE(result.succeeded()) << path;
    EXPECT_EQ(result.standardOutput, "") << path;
    EXPECT_NE(result.standardError.find(path), std::string::npos) << result.standardError;
  }
}

TEST(ProcessTest, ExecuteWithoutWaitStartsTheToolAndReturns) {
  const auto marker = std::filesystem::temp_directory_path() /
                      ("halvex_without_wait_" + std::to_string(::getpid()));
  // Clears a leftover from an earlier process with the same id, which would let the test pass
  // without the tool running.
  std::filesystem::remove(marker);
  Process::executeWithoutWait("/bin/sh", std::vector<std::string>{"-c", "echo done > '" + marker.string() + "'"});
  Process::executeWithoutWait("/nonexistent/tool");  // reports nothing

  // The tool runs on by itself; look for its file for a while.
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) {
    // 400 rounds of 5 ms allow about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only existence is checked, because the shell creates the file before echo fills it.
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace halvex

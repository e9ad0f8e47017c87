#include "platform/foundation/ProcessRunner.h"

#include "ProcessRunnerDetail.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

namespace platform::foundation {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> script(const std::string& text) { return {"-c", text}; }

// The exit of the child seen through a pidfd, and through the waitpid poll used where no pidfd
// can be had.
class ProcessRunnerExitTest : public ::testing::TestWithParam<detail::ExitWatch> {
 protected:
  ProcessOutput run(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    return detail::runBytes("/bin/sh", arguments, options, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Watches, ProcessRunnerExitTest,
                         ::testing::Values(detail::ExitWatch::pidfdWhereAvailable, detail::ExitWatch::waitpidPoll),
                         [](const auto& info) {
                           return info.param == detail::ExitWatch::waitpidPoll ? "WaitpidPoll" : "Pidfd";
                         });

// A tool that leaves a sleeping process behind with its output streams: the run ends when the tool
// ends, with everything the tool wrote, instead of waiting for the process it left.
TEST_P(ProcessRunnerExitTest, ReturnsWhenTheToolEndsThoughItsChildHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(
      script("echo before; sleep 30 & echo $! >&2; head -c 100000 /dev/zero | tr '\\0' x; echo; echo after"));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.terminationStatus, 0);
  EXPECT_EQ(result.standardOutput, "before\n" + std::string(100000, 'x') + "\nafter\n");
  ASSERT_FALSE(result.standardError.empty());
  ::kill(std::stoi(result.standardError), SIGKILL);  // the sleeper, whose pid the tool printed
  EXPECT_LT(took, 10s);
}

TEST_P(ProcessRunnerExitTest, DeadlineKillsReapsAndSaysTimedOut) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(script("echo partial; exec sleep 30"), {.deadline = 100ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(result.terminationStatus, -1);
  EXPECT_EQ(result.standardError, "timed out");
  // What the tool wrote before it was killed is kept (on a loaded machine it may not have got
  // that far).
  EXPECT_TRUE(result.standardOutput == "partial\n" || result.standardOutput.empty()) << result.standardOutput;

  // A tool that ends in time is not affected by its deadline.
  const auto quick = run(script("echo ok; echo err >&2; exit 4"), {.deadline = 10s});
  EXPECT_EQ(quick, (ProcessOutput{4, "ok\n", "err\n"}));
}

TEST(ProcessRunnerTest, BytesComeBackAsWrittenOrDecodedOnce) {
  const auto args = script("printf 'a\\377\\303'; sleep 0.01; printf '\\251'");
  EXPECT_EQ(ProcessRunner::runBytes("/bin/sh", args).standardOutput, "a\xff\xc3\xa9");
  EXPECT_EQ(ProcessRunner::run("/bin/sh", args).standardOutput, "a\xEF\xBF\xBD\xc3\xa9");
}

TEST(ProcessRunnerTest, EmptyAndAbsentArgumentListsBothStartWithoutArguments) {
  EXPECT_EQ(ProcessRunner::run("/bin/echo", std::vector<std::string>{}).standardOutput, "\n");
  EXPECT_EQ(ProcessRunner::run("/bin/echo").standardOutput, "\n");
}

}  // namespace
}  // namespace platform::foundation

/*
 * Starts real programs through `runProcess` and compares the returned tuple of exit status,
 * standard output and standard error, so `/bin/sh` and `/bin/echo` must exist where the tests run.
 */
#include "shared/Process.h"

#include <gtest/gtest.h>

namespace shared {
namespace {

TEST(RunProcessTest, StatusAndBothTexts) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string path;
    // An absent list and an empty one must give the same result: `echo` without arguments prints
    // just a line feed.
    Args arguments;
    std::int32_t status;
    std::string output, error;
  };
  const Case cases[] = {
      {"line feed kept", "/bin/sh", Args({"-c", "echo 'assessments enabled'"}), 0, "assessments enabled\n", ""},
      {"non-zero status keeps output", "/bin/sh", Args({"-c", "echo o; echo e >&2; exit 3"}), 3, "o\n", "e\n"},
      {"empty argument list", "/bin/echo", Args(std::vector<std::string>{}), 0, "\n", ""},
      {"no argument list", "/bin/echo", std::nullopt, 0, "\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runProcess(c.path, c.arguments), std::make_tuple(c.status, c.output, c.error)) << c.name;
  }
}

TEST(RunProcessTest, AToolThatCannotStartGivesMinusOneAndTheReason) {
  const auto [status, output, error] = runProcess("/nonexistent/tool", std::vector<std::string>{"x"});
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output, "");
  // Requires only that the reason names the path, leaving its wording open.
  EXPECT_NE(error.find("/nonexistent/tool"), std::string::npos) << error;
}

}  // namespace
}  // namespace shared

// The corvane-codesign tool, run as a program: keys, signing, checking and its exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "CodesignTestSupport.h"

namespace {

using namespace codesigntest;

int run(const std::string& arguments) {
  // Output is thrown away, so tests using this helper see the exit status alone. The arguments
  // pass through a shell, which is why paths go in through `quoted`.
  const std::string command = std::string(CORVANE_CODESIGN_TOOL) + " " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A tool ended by a signal gives -1, which cannot be mistaken for the statuses 0, 1 and 2 the
  // tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(CodesignTool, MakesAKeySignsAndVerifies) {
  TempFolder temp;
  const fs::path key = temp.path() / "key.pem";
  ASSERT_EQ(run("keygen " + quoted(key)), 0);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run("keygen " + quoted(key)), 1) << "an existing key is never overwritten";

  // Calls `std::system` directly because `run` discards standard output, and here the printed key
  // is needed in a file.
  ASSERT_EQ(std::system((std::string(CORVANE_CODESIGN_TOOL) + " pubkey " + quoted(key) + " > " + quoted(temp.path() / "public.pem")).c_str()), 0);
  EXPECT_NE(readFile(temp.path() / "public.pem").find("BEGIN PUBLIC KEY"), std::string::npos);

  const fs::path app = temp.path() / "Tool.app";
  writeFile(app / "Tool", "bytes", 0755);
  EXPECT_EQ(run("sign --key " + quoted(key) + " --identifier com.corvane.tool " + quoted(app)), 0);
  EXPECT_EQ(run("verify --key " + quoted(temp.path() / "public.pem") + " --identifier com.corvane.tool " + quoted(app)), 0);
  EXPECT_EQ(run("verify --key " + quoted(temp.path() / "public.pem") + " --identifier com.corvane.other " + quoted(app)), 1);
  // Same length and mode with one byte changed, so only a check of the content can notice it.
  writeFile(app / "Tool", "bytez", 0755);
  EXPECT_EQ(run("verify --key " + quoted(key) + " " + quoted(app)), 1);

  EXPECT_EQ(run(""), 2);
  EXPECT_EQ(run("sign --key " + quoted(key) + " " + quoted(app)), 2) << "signing needs an identifier";
  EXPECT_EQ(run("verify " + quoted(app)), 2);
  // The arguments are well formed here, so an absent key file counts as a failure (1), not as
  // wrong usage (2).
  EXPECT_EQ(run("verify --key " + quoted(temp.path() / "missing.pem") + " " + quoted(app)), 1);
}

}  // namespace

// nexalctl end to end: register, list, sign in with terminal consent, verify the redirect.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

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
  auto registered = nexalctl(temp, "register 'corvane://register?token=tok&handle=me&name=Me'");
  EXPECT_EQ(registered.status, 0);
  EXPECT_EQ(registered.out, "registered me\n");
  auto list = nexalctl(temp, "list");
  EXPECT_TRUE(list.out.starts_with("me\tMe\t")) << list.out;

  const std::string signIn = "signin 'corvane://self-issue?nonce=n42&redirect_uri=https%3A%2F%2Fs.example%2Fcb'";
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
}

}  // namespace
}  // namespace platform::nexal

// The shared library as other programs use it: its exported C symbols, and the user's store
// shared by two processes that create keys at the same time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "enclave/Enclave.h"
#include "support/TestSupport.h"

extern char** environ;

namespace enclave {
namespace {

TEST(Library, VersionSymbolsAreExportedUnmangled) {
  void* library = ::dlopen(ENCLAVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto* number = static_cast<const double*>(::dlsym(library, "EnclaveVersionNumber"));
  const auto* text = static_cast<const char*>(::dlsym(library, "EnclaveVersionString"));
  ASSERT_TRUE(number && text);
  EXPECT_EQ(*number, 1.0);
  EXPECT_STREQ(text, "@(#)PROGRAM:Enclave  PROJECT:Enclave-1\n");
  EXPECT_EQ(std::strlen(text) + 1, sizeof("@(#)PROGRAM:Enclave  PROJECT:Enclave-1\n"));
  // The keychain layer inside stays private to the library.
  EXPECT_EQ(::dlsym(library, "_ZN8platform8security25SecCopyErrorMessageStringEi"), nullptr);
  ::dlclose(library);

  std::ifstream pc(ENCLAVE_PC);
  std::stringstream content;
  content << pc.rdbuf();
  EXPECT_NE(content.str().find("Version: 1.0.0"), std::string::npos);
  EXPECT_NE(content.str().find("-lEnclave"), std::string::npos);
}

pid_t spawnKeymaker(const std::string& prefix, int count) {
  const std::string countText = std::to_string(count);
  char* argv[] = {const_cast<char*>(ENCLAVE_KEYMAKER), const_cast<char*>(prefix.c_str()), const_cast<char*>(countText.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, ENCLAVE_KEYMAKER, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(Library, TwoProcessesCreatingKeysAtOnceLoseNothing) {
  testsupport::TempFolder temp;
  // The library reads the store's location on first use; this test makes that first use.
  ASSERT_EQ(::setenv("CORVANE_KEYCHAIN_DIR", temp.path().c_str(), 1), 0);
  const pid_t first = spawnKeymaker("a", 100);
  const pid_t second = spawnKeymaker("b", 100);
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto json = Enclave::takeInventory();
  ASSERT_TRUE(json) << json.error().text();
  auto inventory = Inv::from(std::string(json->begin(), json->end()));
  ASSERT_TRUE(inventory && inventory->Keys);
  EXPECT_EQ(inventory->Keys->size(), 400u);  // both halves of 200 pairs
  const std::set<std::string> labels(inventory->Keys->begin(), inventory->Keys->end());
  EXPECT_EQ(labels.size(), 200u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(labels.contains("<a" + std::to_string(i) + ">"));
    EXPECT_TRUE(labels.contains("<b" + std::to_string(i) + ">"));
  }
  const Bytes digest = testsupport::sha256("d");
  EXPECT_TRUE(testsupport::opensslVerifies(*Enclave::publicKey("b99"), digest, *Enclave::sign("b99", digest)));
}

}  // namespace
}  // namespace enclave

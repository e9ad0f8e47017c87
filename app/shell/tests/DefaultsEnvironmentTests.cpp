/*
 * Checks the string effects of DefaultsEnvironment and the app instance id answer against a real
 * UserDefaults file in a temporary folder. An effect does nothing until it is run, so the tests
 * build one, may compare its tree() description, and then run it. Opening a second store on the
 * same path shows what reached the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/shell/DefaultsEnvironment.h"
#include "platform/foundation/UserDefaults.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvane-defaults-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Only the outer folder exists at this point; the one named here is left for the store to
    // make.
    store_ = std::make_unique<platform::foundation::UserDefaults>(root_ / "com.corvane.app" / "defaults.json");
  }
  void TearDown() override {
    // The store goes before the folder that holds its file.
    store_.reset();
    fs::remove_all(root_);
  }

  // Collects every output, so comparing with a one-element vector also proves there was exactly
  // one. It relies on run() calling back before it returns.
  std::vector<std::optional<std::string>> get(const DefaultsEnvironment& environment, DefaultsKey key) {
    std::vector<std::optional<std::string>> outputs;
    environment.getString(key).run([&](std::optional<std::string> value) { outputs.push_back(std::move(value)); });
    return outputs;
  }

  fs::path root_;
  std::unique_ptr<platform::foundation::UserDefaults> store_;
};

TEST_F(DefaultsTest, ReadsBackWhatWasWrittenAndAbsentForWhatWasNot) {
  auto environment = DefaultsEnvironment::live(*store_);
  EXPECT_EQ(get(environment, DefaultsKey::profileHandle), std::vector<std::optional<std::string>>{std::nullopt});

  auto set = environment.setString(DefaultsKey::profileHandle, "");
  EXPECT_EQ(set.tree().value, "setString: (profileHandle, ) -> Effect<Never>");
  EXPECT_EQ(get(environment, DefaultsKey::profileHandle), std::vector<std::optional<std::string>>{std::nullopt})
      << "building the effect writes nothing";
  set.run([](architecture::Never) {});
  // An empty string is a stored value, distinct from the nullopt of a key never written.
  EXPECT_EQ(get(environment, DefaultsKey::profileHandle), std::vector<std::optional<std::string>>{""});

  environment.setString(DefaultsKey::userFeedbackName, "Ada").run([](architecture::Never) {});
  EXPECT_EQ(store_->string("userFeedbackName"), "Ada");  // stored under the raw value itself
  EXPECT_EQ(environment.getString(DefaultsKey::userFeedbackName).tree().value,
            "getString: (userFeedbackName) -> Effect<Optional<String>>");

  // Another store over the same file sees the value: it went to disk.
  platform::foundation::UserDefaults again(store_->path());
  EXPECT_EQ(again.string("userFeedbackName"), "Ada");
}

TEST_F(DefaultsTest, AppInstanceIdAnswerIsAValueOnlyOnceOneIsStored) {
  auto before = appInstanceIdAnswer(*store_);
  // The type alone tells that no id is stored, as error() and value() both read empty.
  EXPECT_EQ(before.answer().type(), device::ERROR);
  EXPECT_EQ(before.answer().error(), "");
  EXPECT_EQ(before.value(), "");

  ASSERT_TRUE(store_->set("appInstanceId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  auto after = appInstanceIdAnswer(*store_);
  EXPECT_EQ(after.answer().type(), device::VALUE);
  EXPECT_EQ(after.value(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(DefaultsTest, EffectsRunFromManyThreads) {
  auto environment = DefaultsEnvironment::live(*store_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        environment.setString(DefaultsKey::profileHandle, "handle-" + std::to_string(t)).run([](architecture::Never) {});
        environment.getString(DefaultsKey::profileHandle).run([](std::optional<std::string> value) {
          // The value may be another thread's, but it is never absent, since this thread has
          // already written once.
          EXPECT_TRUE(value && value->starts_with("handle-"));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  platform::foundation::UserDefaults again(store_->path());
  // Any thread may have written last, so only the prefix is certain; an unreadable file would give
  // "" and fail.
  EXPECT_TRUE(again.string("profileHandle").value_or("").starts_with("handle-"));
}

}  // namespace
}  // namespace app::shell

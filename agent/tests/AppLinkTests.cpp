// The app link on virtual time with a scripted bus and launcher: one start for any number of
// pages, waiting as state, retries as timers, and every page answered when the app cannot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent/AppLink.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using shared::FlowType;

class ScriptedPort final : public AppLink::Port {
 public:
  void call(const std::string& owner, const std::string& url, FlowType,
            std::function<void(AppLink::Handed, std::string)> done) override {
    calls.push_back(owner + " " + url);
    auto handed = AppLink::Handed::taken;
    if (auto scripted = script.find(url); scripted != script.end() && !scripted->second.empty()) {
      handed = scripted->second.front();
      scripted->second.erase(scripted->second.begin());
    }
    done(handed, "scripted");
  }
  void check(const std::string& owner, std::function<void(std::expected<int, std::string>)> done) override {
    pendingChecks.emplace_back(owner, std::move(done));
  }
  std::expected<int, std::string> launch(std::function<void()> ended) override {
    ++launches;
    if (launchFails) return std::unexpected(std::string("no such file"));
    this->ended = std::move(ended);
    return 100 + launches;
  }
  bool alive(int) override { return running; }
  void notifyEnded(const std::string& owner, const std::string& url) override { endedCalls.push_back(owner + " " + url); }
  // Lets the pending owner checks answer: the owner passes with `pid`, or fails.
  void answerChecks(std::expected<int, std::string> result) {
    auto checks = std::move(pendingChecks);
    pendingChecks.clear();
    for (auto& [owner, done] : checks) done(result);
  }

  std::vector<std::string> calls;
  std::vector<std::string> endedCalls;
  std::map<std::string, std::vector<AppLink::Handed>> script;
  std::vector<std::pair<std::string, std::function<void(std::expected<int, std::string>)>>> pendingChecks;
  int launches = 0;
  bool launchFails = false;
  bool running = true;  // the started process, as `alive` reports it
  std::function<void()> ended;
};

struct Link {
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainQueue{loop};
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  std::map<std::string, std::string> failed;
  std::vector<std::string> logs;
  std::shared_ptr<AppLink> link = AppLink::make(
      port, [this](const std::string& url, const std::string& error) { failed[url] = error; },
      [this](const std::string& line) { logs.push_back(line); }, std::chrono::seconds(10));

  // `count` pages arrive while the app does not run; each asks to open it.
  void openMany(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(link->open("u" + std::to_string(i), FlowType::localhost));
  }
  void ownerAppears(const std::string& owner = ":1.7", int pid = 77) {
    link->ownerChanged(owner);
    port->answerChecks(pid);
  }
};

TEST(AppLinkTest, PagesThatComeWhileTheAppStartsWaitForThatOneStart) {
  Link t;
  t.openMany(40);
  // Pages routed by "the app runs" (its process exists, the name has no owner yet) wait too.
  t.link->post("late", FlowType::localhost);
  EXPECT_EQ(t.port->launches, 1);
  EXPECT_TRUE(t.port->calls.empty());
  t.ownerAppears();
  EXPECT_EQ(t.port->calls.size(), 41u);
  EXPECT_EQ(t.port->calls.front(), ":1.7 u0");
  EXPECT_TRUE(t.failed.empty());
  EXPECT_FALSE(t.link->launching());
  EXPECT_EQ(t.link->ownerPid(), 77);
  // Once the app owns its name, a page is handed over at once and nothing is started.
  ASSERT_TRUE(t.link->open("next", FlowType::localhost));
  EXPECT_EQ(t.port->calls.back(), ":1.7 next");
  EXPECT_EQ(t.port->launches, 1);
}

TEST(AppLinkTest, AStartThatFailsAnswersEveryWaitingPageAtOnce) {
  Link t;
  t.port->launchFails = true;
  t.link->post("waiting", FlowType::localhost);
  EXPECT_FALSE(t.link->open("first", FlowType::localhost));
  EXPECT_EQ(t.failed, (std::map<std::string, std::string>{{"first", std::string(appOpenFailedText)},
                                                           {"waiting", std::string(appOpenFailedText)}}));
  EXPECT_EQ(t.link->waitingCount(), 0u);
}

TEST(AppLinkTest, AnAppThatEndsBeforeItTakesItsNameAnswersItsPages) {
  Link t;
  t.openMany(3);
  t.port->ended();
  EXPECT_EQ(t.failed.size(), 3u);
  EXPECT_EQ(t.failed["u2"], std::string(appEndedText));
  ASSERT_EQ(t.logs.size(), 1u);
  EXPECT_THAT(t.logs[0], ::testing::HasSubstr("3 waiting requests"));
  // The next page starts the app again.
  ASSERT_TRUE(t.link->open("again", FlowType::localhost));
  EXPECT_EQ(t.port->launches, 2);
}

// An app that starts and neither takes its name nor ends is not started again, however many
// time-outs pass: each page waits for it (its time-out answers it), and no timer is left behind
// per window. A start whose process has ended, before that end is reported, no longer holds the
// next page back.
TEST(AppLinkTest, AStartThatNeverTakesItsNameIsNotRepeatedWhileItsProcessRuns) {
  Link t;
  t.openMany(3);
  for (int window = 0; window < 5; ++window) {
    t.loop->advanceBy(11s);
    ASSERT_TRUE(t.link->open("w" + std::to_string(window), FlowType::localhost));
  }
  EXPECT_EQ(t.port->launches, 1);
  EXPECT_EQ(t.loop->pendingCount(), 0u);  // no timer per start or per window
  EXPECT_TRUE(t.failed.empty());
  EXPECT_TRUE(t.logs.empty());

  const auto firstEnds = t.port->ended;
  t.port->running = false;
  ASSERT_TRUE(t.link->open("after", FlowType::localhost));
  EXPECT_EQ(t.port->launches, 2);
  // What still waited for the ended start is answered (a page that timed out already ignores it).
  EXPECT_EQ(t.failed.size(), 8u);
  EXPECT_EQ(t.failed["w4"], std::string(appEndedText));
  // The late report of the first start's end changes nothing for the second.
  t.port->running = true;
  firstEnds();
  EXPECT_TRUE(t.link->launching());
  t.ownerAppears();
  EXPECT_EQ(t.port->calls, std::vector<std::string>{":1.7 after"});
}

TEST(AppLinkTest, AnAppThatLosesItsNameAnswersThePagesItTookAtOnce) {
  Link t;
  t.ownerAppears();
  t.link->post("a", FlowType::localhost);
  t.link->post("b", FlowType::localhost);
  t.link->ownerChanged("");
  EXPECT_EQ(t.failed, (std::map<std::string, std::string>{{"a", std::string(appEndedText)}, {"b", std::string(appEndedText)}}));
  // A page after that waits for a new owner rather than being dropped.
  t.link->post("c", FlowType::localhost);
  EXPECT_EQ(t.port->calls.size(), 2u);
  t.ownerAppears(":1.9", 99);
  EXPECT_EQ(t.port->calls.back(), ":1.9 c");
  EXPECT_FALSE(t.failed.contains("c"));
}

TEST(AppLinkTest, HandOverOutcomes) {
  struct Case {
    std::vector<AppLink::Handed> script;
    std::chrono::milliseconds after;
    std::size_t calls;
    std::optional<std::string_view> failedWith;
  };
  const std::vector<Case> cases = {
      // A starting app is asked again on a timer, not by a sleeping thread.
      {{AppLink::Handed::notReady, AppLink::Handed::notReady}, 0ms, 1, std::nullopt},
      {{AppLink::Handed::notReady, AppLink::Handed::notReady}, 250ms, 3, std::nullopt},
      // No reply in time: a busy app may still have taken it; it waits for the app's answer.
      {{AppLink::Handed::unconfirmed}, 0ms, 1, std::nullopt},
      {{AppLink::Handed::ownerGone}, 0ms, 1, appEndedText},
      {{AppLink::Handed::refused}, 0ms, 1, appRefusedText},
  };
  for (const auto& c : cases) {
    Link t;
    t.ownerAppears();
    t.port->script["x"] = c.script;
    t.link->post("x", FlowType::localhost);
    t.loop->advanceBy(c.after);
    EXPECT_EQ(t.port->calls.size(), c.calls);
    if (c.failedWith) {
      EXPECT_EQ(t.failed["x"], std::string(*c.failedWith));
    } else {
      EXPECT_TRUE(t.failed.empty());
    }
  }
}

// A URL whose page stopped waiting is handed over no more, whether it waits for an owner or for a
// starting app; only a checked owner is told, and a new request for the same URL goes as usual.
TEST(AppLinkTest, AURLWhosePageStoppedWaitingIsNotHandedOver) {
  {
    Link t;
    t.link->post("x", FlowType::localhost);
    t.link->ended("x");
    t.ownerAppears();
    EXPECT_TRUE(t.port->calls.empty());
    EXPECT_TRUE(t.port->endedCalls.empty());  // no owner to tell when it ended
  }
  {
    Link t;
    t.ownerAppears();
    t.port->script["x"] = {AppLink::Handed::notReady};
    t.link->post("x", FlowType::localhost);
    t.link->ended("x");
    EXPECT_EQ(t.port->endedCalls, std::vector<std::string>{":1.7 x"});
    t.loop->advanceBy(1s);
    EXPECT_EQ(t.port->calls.size(), 1u);  // the starting app is not asked again
    t.link->post("x", FlowType::localhost);
    EXPECT_EQ(t.port->calls.size(), 2u);
  }
  {
    Link t;
    t.ownerAppears();
    t.link->post("x", FlowType::localhost);
    t.link->ended("x");
    EXPECT_EQ(t.port->endedCalls, std::vector<std::string>{":1.7 x"});
    t.link->ownerChanged("");  // the app ends: the page that stopped waiting is not answered again
    EXPECT_TRUE(t.failed.empty());
  }
}

TEST(AppLinkTest, AnOwnerThatFailsTheCheckIsNeverCalled) {
  Link t;
  t.link->post("x", FlowType::localhost);
  t.link->ownerChanged(":1.5");
  t.port->answerChecks(std::unexpected(std::string(":1.5 runs /usr/bin/evil")));
  EXPECT_TRUE(t.port->calls.empty());
  EXPECT_THAT(t.logs, ::testing::ElementsAre(::testing::HasSubstr("failed the check")));
  // A check that answers after the name has moved on is ignored.
  t.link->ownerChanged(":1.6");
  t.link->ownerChanged(":1.8");
  t.port->answerChecks(88);  // both checks pass, only the current owner counts
  ASSERT_EQ(t.port->calls.size(), 1u);
  EXPECT_EQ(t.port->calls[0], ":1.8 x");
}

}  // namespace
}  // namespace agent

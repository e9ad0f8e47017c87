/*
 * Tests the home screen's reducer, the order and lookup of profiles, and the small reducer behind
 * the set-up popover. Many cases send an action, let the event loop run its effects and then look
 * at state, stored defaults, log lines or the calls made on a fake nexal. Others call reduce()
 * directly on a state of their own, which lets them inspect the returned effect before, or
 * without, running it. The fake's answers have to be scripted before the action or effect that
 * asks for them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ProfileFixture.h"
#include "app/profiles/card/CardReducer.h"
#include "app/profiles/home/HomeReducer.h"
#include "app/ui/settings/Settings.h"
#include "architecture/Store.h"

namespace app::profiles::home {
namespace {

using architecture::Effect;
using platform::nexal::BridgeError;
using testing::makeProfile;
using namespace std::chrono_literals;

std::vector<std::string> handles(const std::vector<Profile>& profiles) {
  std::vector<std::string> out;
  for (const auto& profile : profiles) out.push_back(profile.handle);
  return out;
}

// The cast hands std::visit the plain variant behind the type. Each alternative carries its name
// in a static caseName, so tests can compare which action came out without comparing its payload.
template <class Enum>
std::string caseOf(const Enum& value) {
  return std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; },
                                static_cast<const typename Enum::variant&>(value)));
}

bool isExportScreen(const card::CardState& card) {
  return std::holds_alternative<card::CC<"exportInfo", card::CardState::ExportState>>(card.screen);
}

// Holds a store with homeReducer() alone, so a card action meets only the home reducer's own
// handling; a test that needs the cards to act builds its store from homeWithCards().
class HomeReducerTest : public testing::ProfileFixture {
 protected:
  architecture::Store<HomeReducerState, HomeAction> store{HomeReducerState{}, homeReducer(), shell::Current()};

  // Copies the store's state into state_ and returns a reference into that copy, so the next
  // home() call changes what an earlier reference sees. A test that has to keep a state copies it,
  // as DefaultProfileSettlesFromTheStoredHandle does.
  const HomeState& home() {
    state_ = store.getState();
    return state_.one;
  }
  // Runs the loop after sending, so follow-up actions have been reduced as well by the time the
  // caller looks at the state.
  void send(const HomeAction& action) {
    store.send(action);
    loop->runAll();
  }
  void fetched(std::vector<Profile> profiles) { send(HomeAction::make<"onDidGetProfiles">(
      std::expected<std::vector<Profile>, shared::RuntimeError>(std::move(profiles)))); }

  // The actions an effect emits once its work has run.
  std::vector<HomeAction> outputs(const Effect<HomeAction>& effect) {
    // Shared with the callback, which the effect may still hold while the loop runs the work. The
    // actions are only collected and not sent to a store, so follow-ups of follow-ups do not show
    // up here.
    auto out = std::make_shared<std::vector<HomeAction>>();
    effect.run([out](HomeAction action) { out->push_back(std::move(action)); });
    loop->runAll();
    return *out;
  }
  // The operations an effect runs, in order, read from its labels.
  static std::vector<std::string> operations(const Effect<HomeAction>& effect) {
    std::vector<std::string> out;
    for (const auto& line : effect.descriptionLines()) {
      const std::string marker = "▿ ";
      const std::string text = line.substr(line.find(marker) + marker.size());
      if (text.rfind("map(", 0) == 0 || text == "Effect.none") continue;
      out.push_back(text.substr(0, text.find(':')));
    }
    return out;
  }

 private:
  HomeReducerState state_;
};

TEST(ProfileOrder, SortsByFoldedNameThenHandle) {
  struct Case {
    std::vector<Profile> input;
    std::vector<std::string> expected;
  };
  // The folded name decides first: Alpha and alpha tie, so h1 comes before h2, and beta puts h3
  // last. In the sigma row both sigmas tie as σ, which sorts before the folded omega ω, so handle
  // 0 ends last although it is the lowest of the three.
  const std::vector<Case> cases = {
      // Names differing only in case are equal; their handles decide.
      {{makeProfile("h3", "beta"), makeProfile("h2", "Alpha"), makeProfile("h1", "alpha")}, {"h1", "h2", "h3"}},
      {{makeProfile("b", "Same"), makeProfile("a", "Same")}, {"a", "b"}},
      // No collation: after folding, code-point order (z before é).
      {{makeProfile("e", "Ébène"), makeProfile("z", "Zed")}, {"z", "e"}},
      // Simple folding beyond ASCII: final and capital sigma fold to σ.
      {{makeProfile("2", "Σ"), makeProfile("1", "ς"), makeProfile("0", "Ω")}, {"1", "2", "0"}},
      // Handles compare by code point, case included.
      {{makeProfile("b", "x"), makeProfile("B", "x")}, {"B", "b"}},
  };
  for (const auto& c : cases) {
    auto sorted = c.input;
    sortProfiles(sorted);
    EXPECT_EQ(handles(sorted), c.expected);
    auto bySort = c.input;
    std::sort(bySort.begin(), bySort.end(), profileSortOrder);
    EXPECT_EQ(handles(bySort), c.expected);
  }
  // Same handle and names equal after folding: neither may come before the other. std::sort
  // requires such a strict order, and a comparator that said yes both ways would make its behavior
  // undefined.
  EXPECT_FALSE(profileSortOrder(makeProfile("a", "n"), makeProfile("a", "N")));  // neither way
  EXPECT_FALSE(profileSortOrder(makeProfile("a", "N"), makeProfile("a", "n")));
}

// Unlike the sort on names, the lookup does not fold case, so a and A are different handles. Of
// two entries with handle a the earlier one wins, and an unknown handle or an empty list gives no
// profile.
TEST(ProfileOrder, LookupIsExactAndTakesTheFirst) {
  const std::vector<Profile> list = {makeProfile("a", "first"), makeProfile("A", "upper"), makeProfile("a", "second")};
  EXPECT_EQ(profile(list, "a")->name, "first");
  EXPECT_EQ(profile(list, "A")->name, "upper");
  EXPECT_FALSE(profile(list, "b"));
  EXPECT_FALSE(profile({}, "a"));
}

// A fetch sets the default from the stored handle if the new list has it. Otherwise the first
// profile in sorted order takes over and its handle is written back; an empty list leaves no
// default and writes nothing.
TEST_F(HomeReducerTest, DefaultProfileSettlesFromTheStoredHandle) {
  struct Case {
    const char* name;
    std::optional<std::string> storedHandle;
    std::vector<Profile> profiles;
    std::optional<std::string> expectedDefault;
    std::vector<std::string> expectedWrites;
  };
  // Given out of order: Ant sorts before Bee, so the fallback has to be a, the first after sorting
  // and not the first received.
  const std::vector<Profile> two = {makeProfile("b", "Bee"), makeProfile("a", "Ant")};
  const std::vector<Case> cases = {
      {"stored and listed", "b", two, "b", {}},
      {"stored but deleted", "gone", two, "a", {"profileHandle=a"}},
      {"empty text", "", two, "a", {"profileHandle=a"}},
      {"nothing stored, empty list", std::nullopt, {}, std::nullopt, {}},
      {"stored, empty list", "b", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stored.clear();
    defaultsWrites.clear();
    if (c.storedHandle) stored[shell::DefaultsKey::profileHandle] = *c.storedHandle;
    // Puts a default into the state that none of the lists contain, so a fetch that merely kept
    // the old one would fail the row.
    send(HomeAction::make<"profileSwitched">(makeProfile("stale", "Stale")));
    // The switch writes its own handle to the defaults, so the write log is emptied again and the
    // row's handle, if it has one, is put back before the fetch.
    defaultsWrites.clear();
    if (c.storedHandle) stored[shell::DefaultsKey::profileHandle] = *c.storedHandle;
    fetched(c.profiles);
    const HomeState after = home();
    const auto& detail = after.profileDetail;
    EXPECT_EQ(detail.defaultProfile ? std::optional(detail.defaultProfile->handle) : std::nullopt, c.expectedDefault);
    EXPECT_EQ(defaultsWrites, c.expectedWrites);
    // Invariants: sorted, one card per profile at the same position.
    EXPECT_TRUE(std::is_sorted(detail.profiles.begin(), detail.profiles.end(), profileSortOrder));
    ASSERT_EQ(after.cards.size(), detail.profiles.size());
    for (std::size_t i = 0; i < detail.profiles.size(); ++i) EXPECT_EQ(after.cards[i].profile, detail.profiles[i]);
  }
}

// Switching to a profile that is not in the list is accepted and stored at once. The next fetch
// settles it by handle: if z is listed, the list's own value replaces the outsider; if it is not,
// the first profile in order, a, becomes the default.
TEST_F(HomeReducerTest, AnUnlistedSwitchHoldsUntilTheNextFetch) {
  fetched({makeProfile("a", "Ant"), makeProfile("b", "Bee")});
  const Profile outsider = makeProfile("z", "Outsider");
  send(HomeAction::make<"profileSwitched">(outsider));
  EXPECT_EQ(home().profileDetail.defaultProfile, outsider);
  EXPECT_EQ(defaultsWrites.back(), "profileHandle=z");
  EXPECT_EQ(fakes.tracked.back(), "profile.switched nil");

  Profile listed = makeProfile("z", "Listed now");
  fetched({makeProfile("a", "Ant"), listed});
  EXPECT_EQ(home().profileDetail.defaultProfile, listed);
  fetched({makeProfile("b", "Bee"), makeProfile("a", "Ant")});
  EXPECT_EQ(home().profileDetail.defaultProfile->handle, "a");
}

// A failed fetch clears the list as before, and now says why in one error line; the stored
// handle stays for the next good fetch.
TEST_F(HomeReducerTest, AFailedFetchClearsTheListAndLogsWhy) {
  stored[shell::DefaultsKey::profileHandle] = "b";
  nexal->answerGetProfiles(std::vector<Profile>{makeProfile("a", "Ant"), makeProfile("b", "Bee")});
  send(HomeAction::make<"updateProfiles">());
  ASSERT_EQ(home().profileDetail.profiles.size(), 2u);
  EXPECT_EQ(home().profileDetail.defaultProfile->handle, "b");

  nexal->answerGetProfiles(std::unexpected(BridgeError::coreError("store is locked")));
  send(HomeAction::make<"updateProfiles">());
  EXPECT_TRUE(home().profileDetail.profiles.empty());
  EXPECT_TRUE(home().cards.empty());
  EXPECT_FALSE(home().profileDetail.defaultProfile);
  // Had the failure cleared or overwritten this, the next good fetch would fall back to a, the
  // first profile, instead of b.
  EXPECT_EQ(stored[shell::DefaultsKey::profileHandle], "b");
  const auto lines = logLines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Failed to get profiles") != std::string::npos; }), 1);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.rfind("profile: Failed to get profiles with error: ", 0) == 0 && l.find("store is locked") != std::string::npos;
            }),
            lines.end());
}

// Cards 0 and 2 both export, one still loading and one with its code, and yet a single cancel call
// and a single onDidCancelExport come out. With no card exporting, resetCards returns no effect at
// all.
TEST_F(HomeReducerTest, ResetCardsCancelsOneExportHoweverManyRun) {
  fetched({makeProfile("a", "Ant"), makeProfile("b", "Bee"), makeProfile("c", "Cat")});
  HomeReducerState state = store.getState();
  EXPECT_EQ(homeReducer().reduce(state, HomeAction::make<"resetCards">(), shell::Current()), Effect<HomeAction>::none());

  state.one.cards[0].screen = card::CardState::Screen::exportInfo(card::CardState::ExportState::loading());
  state.one.cards[2].screen = card::CardState::Screen::exportInfo(
      card::CardState::ExportState::exportResult(credentials::core::ExportResult::token("ABCDEFGHI")));
  const auto effect = homeReducer().reduce(state, HomeAction::make<"resetCards">(), shell::Current());
  EXPECT_TRUE(std::none_of(state.one.cards.begin(), state.one.cards.end(), isExportScreen));
  // Scripted before outputs() runs the effect, which is where the fake is asked to cancel.
  nexal->answerCancel({});
  const auto emitted = outputs(effect);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(caseOf(emitted[0]), "onDidCancelExport");
  const auto calls = nexal->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.call == platform::nexal::FakeNexal::Call::cancel; }), 1);
}

// The home reducer with the cards attached as the app attaches them: a card's actions reach the
// card at their index, and its effects come back to that index.
architecture::Reducer<HomeReducerState, HomeAction, shell::LegacyEnvironment> homeWithCards() {
  // Reading gives a copy of the cards and writing puts a whole list back, so a change to one card
  // goes through the full vector.
  const architecture::WritableKeyPath<HomeReducerState, std::vector<card::CardState>> cards(
      [](const HomeReducerState& s) { return s.one.cards; },
      [](HomeReducerState& s, std::vector<card::CardState> list) { s.one.cards = std::move(list); });
  return architecture::Reducer<HomeReducerState, HomeAction, shell::LegacyEnvironment>::combine(
      {card::cardReducer().forEach(cards, HomeAction::cardPath(), architecture::sameEnvironment), homeReducer()});
}

HomeAction fetchedList(std::vector<Profile> profiles) {
  return HomeAction::make<"onDidGetProfiles">(
      std::expected<std::vector<Profile>, shared::RuntimeError>(std::move(profiles)));
}

// Something happens while the shown card exports, mostly a URL flow that ends by fetching the list
// again. The export runs on where the new list has the same profile at the card's place, the card
// keeping its code and the window that card, and its end still reaches the card; anywhere else,
// and when the cards are reset (a row picked, a profile added), it is cancelled, once. A default
// that a sign-in or a registration stored meanwhile comes on screen when the export ends, however
// it ends.
TEST_F(HomeReducerTest, AnExportOutlivesARefreshThatKeepsItsCardInPlace) {
  const Profile ada = makeProfile("ada", "Ada"), bob = makeProfile("bob", "Bob"), cy = makeProfile("cy", "Cy");
  const auto done = card::CardAction::make<"onExportDone">();
  struct Case {
    const char* name;
    std::optional<std::string> storedMeanwhile;  // a sign-in's default, stored as it ends
    std::vector<HomeAction> step;
    bool kept;
    std::string shownAfterStep;
    card::CardAction ending;  // how a kept export ends
    std::string shownOnceEnded;
    // Cancel calls over the whole row, those of the step and of the ending together.
    long cancelsInAll;
  };
  // Each row starts with ada at index 0. Adding Aaron moves her to index 1, so the export is
  // cancelled although her profile is still listed, while Ada Lovelace still sorts before Bob and
  // keeps her place. With ada deleted, index 0 holds bob, another handle, which also cancels. In
  // the row that closes the export, bob is stored while ada stays shown; cancelExport then makes
  // the one cancel call and brings bob up.
  const std::vector<Case> cases = {
      {"a sign-in for another profile, declined", std::nullopt, {fetchedList({bob, ada})}, true, "ada", done, "ada", 0},
      {"a sign-in for another profile, agreed, then the export closed", "bob", {fetchedList({ada, bob})}, true, "ada",
       card::CardAction::make<"cancelExport">(), "bob", 1},
      {"a registration after it, then the export failed", std::nullopt,
       {HomeAction::make<"profileSwitched">(cy), fetchedList({ada, bob, cy})}, true, "ada",
       card::CardAction::make<"onExportFailed">(shared::RuntimeError::description("connection reset")), "cy", 0},
      {"its profile renamed in place", std::nullopt, {fetchedList({makeProfile("ada", "Ada Lovelace"), bob})}, true,
       "ada", done, "ada", 0},
      {"a profile added before it", std::nullopt, {fetchedList({makeProfile("aaron", "Aaron"), ada, bob})}, false,
       "ada", done, "ada", 1},
      {"its own profile deleted", std::nullopt, {fetchedList({bob})}, false, "bob", done, "bob", 1},
      {"another row picked", std::nullopt, {HomeAction::make<"resetCards">(), HomeAction::make<"profileSwitched">(bob)},
       false, "bob", done, "bob", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row makes its cancel count start at zero, and it is installed before
    // the store is built. The local name hides the fixture's member, hence this->.
    auto nexal = std::make_shared<platform::nexal::FakeNexal>();
    this->nexal = nexal;
    stored = {{shell::DefaultsKey::profileHandle, "ada"}};
    architecture::Store<HomeReducerState, HomeAction> app{HomeReducerState{}, homeWithCards(), shell::Current()};
    const auto sendToApp = [&](const HomeAction& action) {
      app.send(action);
      loop->runAll();
    };
    const auto cancels = [&] {
      const auto calls = nexal->calls();
      return std::count_if(calls.begin(), calls.end(),
                           [](const auto& call) { return call.call == platform::nexal::FakeNexal::Call::cancel; });
    };
    const auto shown = [&] { return app.getState().one.profileDetail.defaultProfile.value_or(Profile()).handle; };
    sendToApp(fetchedList({bob, ada}));
    ASSERT_EQ(shown(), "ada");

    // The shown card exports: its code arrives and the export runs on.
    nexal->answerCheckRetirement(platform::nexal::CheckRetireResponse{});
    // The answers are in place before goToScreen, since running the loop in sendToApp() carries
    // the export from loading to the token in one go.
    nexal->scriptExportStatuses({{platform::nexal::CoreExportStatus::Case::token, "ABCDEFGHI"}});
    nexal->answerExport({});
    nexal->answerCancel({});
    sendToApp(HomeAction::card(0, card::CardAction::goToScreen(
                                      card::CardState::Screen::exportInfo(card::CardState::ExportState::loading()))));
    const auto showingCode = card::CardState::Screen::exportInfo(
        card::CardState::ExportState::exportResult(credentials::core::ExportResult::token("ABCDEFGHI")));
    ASSERT_EQ(app.getState().one.cards[0].screen, showingCode);

    // Written straight to the defaults, with no action sent, so the reducer can learn of it only
    // by reading the stored handle.
    if (c.storedMeanwhile) stored[shell::DefaultsKey::profileHandle] = *c.storedMeanwhile;
    for (const auto& action : c.step) sendToApp(action);
    HomeState home = app.getState().one;
    const auto exporting = std::find_if(home.cards.begin(), home.cards.end(), isExportScreen);
    EXPECT_EQ(exporting != home.cards.end(), c.kept);
    EXPECT_EQ(cancels(), c.kept ? 0 : 1);
    EXPECT_EQ(shown(), c.shownAfterStep);
    // Cards and list stay parallel, the kept card carrying the new list's profile; the shown
    // profile is the list's own value.
    ASSERT_EQ(home.cards.size(), home.profileDetail.profiles.size());
    for (std::size_t i = 0; i < home.cards.size(); ++i) {
      EXPECT_EQ(home.cards[i].profile, home.profileDetail.profiles[i]);
    }
    // Compares whole profiles, not handles: after the rename the shown profile has to carry the
    // new name too.
    EXPECT_NE(std::find(home.profileDetail.profiles.begin(), home.profileDetail.profiles.end(),
                        *home.profileDetail.defaultProfile),
              home.profileDetail.profiles.end());
    if (c.kept && exporting != home.cards.end()) {
      EXPECT_EQ(exporting->screen, showingCode);
      EXPECT_EQ(exporting->profile.handle, "ada");
      // The export ends, reported to the index the card has kept.
      nexal->answerCancel({});
      // The index comes from the card's place in the copied state, and exporting points into that
      // copy. Assigning home again on the next line makes the iterator invalid, so it must not be
      // used after this.
      sendToApp(HomeAction::card(static_cast<std::int64_t>(exporting - home.cards.begin()), c.ending));
      home = app.getState().one;
      EXPECT_TRUE(std::none_of(home.cards.begin(), home.cards.end(), isExportScreen));
    }
    EXPECT_EQ(shown(), c.shownOnceEnded);
    EXPECT_EQ(stored[shell::DefaultsKey::profileHandle], c.shownOnceEnded);
    EXPECT_EQ(cancels(), c.cancelsInAll);
  }
}

// Both outcomes leave one log line each under the category other; a failure appends the error's
// own description.
TEST_F(HomeReducerTest, CancellationOutcomeIsLogged) {
  send(HomeAction::make<"onDidCancelExport">(std::expected<void, shared::RuntimeError>()));
  send(HomeAction::make<"onDidCancelExport">(
      std::expected<void, shared::RuntimeError>(std::unexpected(shared::RuntimeError::description("no export")))));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"other: Successfully canceled export",
                                                  "other: Failed to cancel export with error: no export"}));
}

// With no cards there is nothing to send, and the effect equals none(). With three, one action per
// card comes out, with indices 0, 1 and 2 in that order.
TEST_F(HomeReducerTest, LoginButtonPopoverGoesToEveryCardInOrder) {
  HomeReducerState state;
  EXPECT_EQ(homeReducer().reduce(state, HomeAction::make<"showLoginButtonPopover">(), shell::Current()),
            Effect<HomeAction>::none());
  fetched({makeProfile("a", "A"), makeProfile("b", "B"), makeProfile("c", "C")});
  state = store.getState();
  const auto emitted = outputs(homeReducer().reduce(state, HomeAction::make<"showLoginButtonPopover">(), shell::Current()));
  ASSERT_EQ(emitted.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    const auto& indexed = std::get<HomeAction::Card>(emitted[static_cast<std::size_t>(i)]).value;
    EXPECT_EQ(indexed.index, i);
    EXPECT_EQ(caseOf(indexed.value), "setShouldShowLoginButtonPopover");
  }
}

TEST(SetUpPopover, ThreeStateTable) {
  using S = SetUpPopoverState;
  using A = SetUpPopoverAction;
  struct Case {
    S from;
    A action;
    S to;
  };
  // All nine pairs of state and action. A reset leads to disabled from anywhere; a registration
  // changes the state only from disabled, and the display of the source view only from
  // registrationSucceeded. Once displayed, the state holds until a reset, so a second registration
  // does not bring the earlier state back.
  const std::vector<Case> cases = {
      {S::disabled, A::reset, S::disabled},
      {S::registrationSucceeded, A::reset, S::disabled},
      {S::sourceViewDidDisplay, A::reset, S::disabled},
      {S::disabled, A::registrationSucceeded, S::registrationSucceeded},
      {S::registrationSucceeded, A::registrationSucceeded, S::registrationSucceeded},
      {S::sourceViewDidDisplay, A::registrationSucceeded, S::sourceViewDidDisplay},
      {S::disabled, A::sourceViewDidDisplay, S::disabled},
      {S::registrationSucceeded, A::sourceViewDidDisplay, S::sourceViewDidDisplay},
      {S::sourceViewDidDisplay, A::sourceViewDidDisplay, S::sourceViewDidDisplay},
  };
  for (const auto& c : cases) {
    S state = c.from;
    EXPECT_EQ(setUpPopoverReducer().reduce(state, c.action, {}), Effect<SetUpPopoverAction>::none());
    EXPECT_EQ(state, c.to) << caseName(c.from) << " + " << caseName(c.action);
  }
}

// Looks at the actions emitted directly by one reduce() call, not at the state. Asking to delete a
// profile emits nothing, while a successful deletion or import asks for the list again.
TEST_F(HomeReducerTest, FollowUpsOfChildActions) {
  struct Case {
    HomeAction action;
    std::vector<std::string> emitted;
  };
  // The loop below uses a state without cards, so index 5, like 0 and 1, points at none; these
  // follow-ups must not depend on the card being there.
  const std::vector<Case> cases = {
      {HomeAction::card(5, card::CardAction::make<"openErrorReportViewControllerWithError">(shared::RuntimeError::description("x"))),
       {"remoteConfigTracking"}},
      {HomeAction::card(0, card::CardAction::make<"setUpOtherDevicesButtonDidDisplay">()), {"setUpPopover"}},
      {HomeAction::card(1, card::CardAction::make<"onProfileDeleteSuccess">()), {"updateProfiles"}},
      {HomeAction::card(1, card::CardAction::make<"askToDeleteProfile">()), {}},
      {HomeAction::make<"setSideMenuNeedsReset">(), {"unsetSideMenuNeedsReset"}},
      {HomeAction::make<"setShouldShowLoading">(), {}},
      {HomeAction(HomeAction::AddProfile{add::AddProfileAction::make<"finishImportWithSuccess">(
           std::map<std::string, Profile>{})}),
       {"updateProfiles"}},
  };
  for (const auto& c : cases) {
    HomeReducerState state;
    std::vector<std::string> emitted;
    for (const auto& action : outputs(homeReducer().reduce(state, c.action, shell::Current()))) emitted.push_back(caseOf(action));
    EXPECT_EQ(emitted, c.emitted) << caseOf(c.action);
  }
}

TEST_F(HomeReducerTest, FlagsAndTheAddProfileSheet) {
  send(HomeAction::make<"setShouldShowLoading">());
  EXPECT_TRUE(home().shouldShowLoading);
  send(HomeAction::make<"unsetShouldShowLoading">());
  EXPECT_FALSE(home().shouldShowLoading);
  send(HomeAction::make<"setShouldShowAlert">(shared::FlowType::localhost));
  EXPECT_EQ(home().shouldShowAlert, AlertState::show(shared::FlowType::localhost));
  send(HomeAction::make<"unsetShouldShowAlert">());
  EXPECT_EQ(home().shouldShowAlert, AlertState::hide());
  // The side-menu flag clears itself through its follow-up.
  send(HomeAction::make<"setSideMenuNeedsReset">());
  EXPECT_FALSE(home().sideMenuNeedsReset);

  send(HomeAction::make<"setShouldOpenAddProfileViewController">());
  EXPECT_TRUE(home().shouldOpenAddProfileViewController);
  ASSERT_TRUE(home().addProfile);
  // A sheet state left from before is replaced by a fresh one.
  HomeReducerState leftOver;
  leftOver.one.addProfile = add::AddProfileState::initial();
  leftOver.one.addProfile->shouldDismissViewController = true;
  (void)homeReducer().reduce(leftOver, HomeAction::make<"setShouldOpenAddProfileViewController">(), shell::Current());
  ASSERT_TRUE(leftOver.one.addProfile);
  EXPECT_FALSE(leftOver.one.addProfile->shouldDismissViewController);
  // A flow that is open stays as it is, and no second window is asked for.
  HomeReducerState open;
  open.one.addProfile = add::AddProfileState::initial();
  open.one.addProfile->screen = add::Screen::importChoice();
  (void)homeReducer().reduce(open, HomeAction::make<"setShouldOpenAddProfileViewController">(), shell::Current());
  EXPECT_FALSE(open.one.shouldOpenAddProfileViewController);
  ASSERT_TRUE(open.one.addProfile);
  EXPECT_EQ(open.one.addProfile->screen, add::Screen::importChoice());
  send(HomeAction::make<"unsetShouldOpenAddProfileViewController">());
  EXPECT_FALSE(home().shouldOpenAddProfileViewController);
  // Clearing the flag does not end the flow; its state is dropped when didDismissViewController
  // arrives.
  EXPECT_TRUE(home().addProfile);
  send(HomeAction(HomeAction::AddProfile{add::AddProfileAction::make<"didDismissViewController">()}));
  EXPECT_FALSE(home().addProfile);
}

TEST_F(HomeReducerTest, ExplicitToastCopyReachesEveryRebuiltCard) {
  HomeReducerState state;
  // The cards take this setting over when they are built: the fetch builds two with it on, and
  // resetCards after the change builds them again with it off.
  state.two.latest.isEnabled = true;
  (void)homeReducer().reduce(state,
                             HomeAction::make<"onDidGetProfiles">(std::expected<std::vector<Profile>, shared::RuntimeError>(
                                 std::vector<Profile>{makeProfile("a", "A"), makeProfile("b", "B")})),
                             shell::Current());
  EXPECT_TRUE(std::all_of(state.one.cards.begin(), state.one.cards.end(),
                          [](const card::CardState& c) { return c.shouldShowExplicitErrorToastCopy; }));
  state.two.latest.isEnabled = false;
  (void)homeReducer().reduce(state, HomeAction::make<"resetCards">(), shell::Current());
  EXPECT_TRUE(std::none_of(state.one.cards.begin(), state.one.cards.end(),
                           [](const card::CardState& c) { return c.shouldShowExplicitErrorToastCopy; }));
}

TEST_F(HomeReducerTest, ATestProfileRefetchesOneSecondLater) {
  nexal->answerGetProfiles(std::vector<Profile>{makeProfile("t", "Test")});
  // Goes to the store directly and not through send(), so that the test moves the loop's clock
  // itself and can look just before the delay ends.
  store.send(HomeAction(HomeAction::Settings{SettingsEither::right(ui::settings::SettingsAction::createTest(std::nullopt, std::nullopt))}));
  loop->advanceBy(999ms);
  EXPECT_TRUE(home().profileDetail.profiles.empty());
  EXPECT_TRUE(nexal->calls().empty());
  // This makes 1000 ms in all, when the fetch is due; at 999 ms no call had been made.
  // runUntilIdle() then handles what the fetch sets off.
  loop->advanceBy(1ms);
  loop->runUntilIdle();
  ASSERT_EQ(home().profileDetail.profiles.size(), 1u);
  EXPECT_EQ(home().profileDetail.defaultProfile->handle, "t");
}

}  // namespace
}  // namespace app::profiles::home

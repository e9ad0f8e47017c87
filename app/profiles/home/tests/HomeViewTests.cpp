// The main window's content offscreen: the header's texts, list and empty mode, the loading
// overlay, the add-profile order, user and programmatic selection; every screen is saved as a
// picture in light and dark.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QScrollBar>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "ProfileFixture.h"
#include "app/profiles/home/HomeReducer.h"
#include "app/profiles/home/HomeViewController.h"
#include "app/profiles/home/PlatformPromotionView.h"
#include "platform/foundation/InfoDictionary.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/ui/Popover.h"
#include "app/ui/LocalizedString.h"
#include "architecture/Store.h"
#include "shared/ui/Appearance.h"

namespace app::profiles::home {
namespace {

using testing::makeProfile;
using ui::LocalizedString;

template <class Enum>
std::string caseOf(const Enum& value) {
  return std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; },
                                static_cast<const typename Enum::variant&>(value)));
}

// Where the pictures go: CORVANE_SCREENSHOT_DIR, else screenshots/ in the build tree.
QString screenshotDir() {
  const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  const QString dir = configured.isEmpty() ? QStringLiteral(CORVANE_BUILD_SCREENSHOTS) : configured;
  QDir().mkpath(dir);
  return dir;
}

// Saves the picture and checks it is not one flat colour.
void saveScreen(QWidget& widget, const QString& name, bool dark) {
  const QImage picture = widget.grab().toImage();
  ASSERT_FALSE(picture.isNull());
  const QRgb first = picture.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < picture.height() && !varied; y += 7) {
    for (int x = 0; x < picture.width() && !varied; x += 7) varied = picture.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied) << name.toStdString() << " is blank";
  const QString path = QDir(screenshotDir()).filePath(name + (dark ? "-dark.png" : "-light.png"));
  EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

class HomeViewTest : public testing::ProfileFixture {
 protected:
  HomeViewTest() {
    qtTestApp();
    setDarkPalette(false);
    current.record().ui.present = [this](shell::ViewController&, std::shared_ptr<shell::ViewController> presented) {
      sent.push_back("<present>");
      presentedControllers.push_back(std::move(presented));
    };
  }
  ~HomeViewTest() override { setDarkPalette(false); }

  std::vector<std::string> sent;
  std::vector<std::shared_ptr<shell::ViewController>> presentedControllers;
  HomeStore store{HomeState{},
                  architecture::Reducer<HomeState, HomeAction, shell::LegacyEnvironment>(
                      [this](HomeState& state, const HomeAction& action, const shell::LegacyEnvironment& environment) {
                        sent.push_back(caseOf(action));
                        // The set-up popover's own reducer runs before the home reducer, as in the app.
                        if (const auto* popover = std::get_if<HomeAction::SetUpPopover>(&action)) {
                          (void)setUpPopoverReducer().reduce(state.setUpPopover, popover->value, {});
                        }
                        HomeReducerState pair{std::move(state), {}};
                        auto effect = homeReducer().reduce(pair, action, environment);
                        state = std::move(pair.one);
                        return effect;
                      }),
                  shell::Current()};

  std::shared_ptr<HomeViewController> controller = std::make_shared<HomeViewController>(store);

  void send(const HomeAction& action) {
    store.send(action);
    loop->runAll();
  }
  void showProfiles(std::vector<Profile> profiles, std::optional<std::string> storedHandle) {
    if (storedHandle) stored[shell::DefaultsKey::profileHandle] = *storedHandle;
    send(HomeAction::make<"onDidGetProfiles">(std::expected<std::vector<Profile>, shared::RuntimeError>(std::move(profiles))));
    QApplication::processEvents();
  }
  QWidget& root() { return *controller->view(); }
  // Shows the content; the fetch that showing starts finds no profiles.
  void showWindow() {
    controller->view()->show();
    loop->runAll();
    QApplication::processEvents();
  }
  bool listMode() {
    return controller->tableView().isVisibleTo(&root()) && controller->tableHeaderView().isVisibleTo(&root()) &&
           !controller->emptyProfileView().isVisibleTo(&root()) && controller->cardView() != nullptr;
  }
  bool emptyMode() {
    return !controller->tableView().isVisibleTo(&root()) && controller->emptyProfileView().isVisibleTo(&root()) &&
           controller->cardView() == nullptr;
  }

  static std::vector<Profile> three() {
    return {makeProfile("carol@example.com", "Carol's Bank"), makeProfile("alice@example.com", "Acme Corp"),
            makeProfile("bob@example.com", "<img src=x> Bob")};
  }
};

TEST(TableHeader, CountTextsAndTheAddButton) {
  qtTestApp();
  TableHeaderView header;
  int clicks = 0;
  header.addProfileButton().click();  // no owner yet: nothing happens
  header.onDidClickAddProfileButton = [&clicks] { ++clicks; };
  struct Case {
    int count;
    std::string title;
    bool button;
  };
  const std::vector<Case> cases = {{3, LocalizedString::credentialViewCountMultiple("3").text(), true},
                                   {0, "", false},
                                   {1, LocalizedString::credentialViewCountSingle().text(), true},
                                   {1, LocalizedString::credentialViewCountSingle().text(), true},
                                   {12, "12 profiles", true}};
  for (const auto& c : cases) {
    header.update(c.count);
    EXPECT_EQ(header.titleLabel().text().toStdString(), c.title) << c.count;
    EXPECT_EQ(header.stackView().arrangedSubviews().size(), c.button ? 1u : 0u) << c.count;
    EXPECT_EQ(header.addProfileButton().isVisibleTo(&header), c.button);
  }
  EXPECT_NE(LocalizedString::credentialViewCountSingle().text(), LocalizedString::credentialViewCountMultiple("1").text());
  header.addProfileButton().click();
  EXPECT_EQ(clicks, 1);
}

TEST(ProfileRows, ProfileTextsArePlainAndTheFallbackIconStays) {
  qtTestApp();
  ProfileTableCellView cell;
  Profile profile = makeProfile("handle-with-a-very-long-text@an-example-domain-name.example.com", "<img src=x> <b>Bold</b>");
  profile.logoURL = "not a url at all";
  cell.configure(profile);
  cell.resize(304, 72);
  cell.show();
  QApplication::processEvents();
  auto& row = cell.profileRowView();
  EXPECT_EQ(row.nameLabel().text(), QString("<img src=x> <b>Bold</b>"));
  EXPECT_EQ(row.nameLabel().textFormat(), Qt::PlainText);
  EXPECT_EQ(row.handleLabel().textFormat(), Qt::PlainText);
  EXPECT_EQ(row.nameLabel().lineBreakMode(), shared::ui::Label::LineBreakMode::truncatingTail);
  EXPECT_EQ(row.iconImageView().image(), shared::ui::fallbackProfileIcon());
  EXPECT_EQ(row.iconImageView().geometry(), QRect(32, 16, 40, 40));
  EXPECT_EQ(QFontInfo(row.nameLabel().font()).pixelSize(), 15);
  EXPECT_EQ(QFontInfo(row.handleLabel().font()).pixelSize(), 13);
}

TEST_F(HomeViewTest, ListAndEmptyModeFollowTheDefaultProfile) {
  showWindow();
  EXPECT_EQ(root().size(), QSize(900, 550));
  EXPECT_TRUE(emptyMode());
  EXPECT_EQ(controller->tableHeaderView().titleLabel().text(), "");

  showProfiles(three(), "bob@example.com");
  ASSERT_TRUE(listMode());
  EXPECT_EQ(controller->tableView().collection().size(), 3u);
  EXPECT_EQ(controller->tableView().selectedRow(), 0);  // "<img…" sorts first
  EXPECT_EQ(controller->tableHeaderView().titleLabel().text().toStdString(),
            LocalizedString::credentialViewCountMultiple("3").text());
  EXPECT_GE(controller->tableView().width(), 304);
  QWidget* card = controller->cardView();

  // The same list again keeps the card and the table.
  sent.clear();
  showProfiles(three(), std::nullopt);
  EXPECT_EQ(controller->cardView(), card);

  // A default that left the list shows the empty view.
  showProfiles({makeProfile("dave@example.com", "Dave")}, "dave@example.com");
  EXPECT_TRUE(listMode());
  send(HomeAction::make<"profileSwitched">(makeProfile("gone@example.com", "Gone")));
  QApplication::processEvents();
  EXPECT_TRUE(emptyMode());
}

TEST_F(HomeViewTest, UserSelectionSwitchesProgrammaticSelectionDoesNot) {
  showWindow();
  showProfiles(three(), "alice@example.com");
  ASSERT_EQ(controller->tableView().selectedRow(), 1);
  for (const auto& action : sent) EXPECT_TRUE(action != "profileSwitched" && action != "resetCards") << action;

  sent.clear();
  controller->tableView().selectRow(2);  // the user picks Carol
  loop->runAll();
  QApplication::processEvents();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "resetCards");
  EXPECT_EQ(sent[1], "profileSwitched");
  EXPECT_EQ(store.getState().profileDetail.defaultProfile->handle, "carol@example.com");
  EXPECT_EQ(controller->tableView().selectedRow(), 2);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "profileSwitched"), 1);
  EXPECT_EQ(fakes.tracked, std::vector<std::string>{"profile.switched nil"});

  sent.clear();
  controller->tableView().selectRow(2);  // the selected row again changes nothing
  EXPECT_TRUE(sent.empty());
}

TEST_F(HomeViewTest, AddProfileResetsCardsPresentsThenClearsTheRequest) {
  showWindow();
  showProfiles(three(), "alice@example.com");
  sent.clear();
  controller->tableHeaderView().addProfileButton().click();
  loop->runAll();
  // The add-profile window's code screen announces its load as it is made, before presentation.
  EXPECT_EQ(sent, (std::vector<std::string>{"setShouldOpenAddProfileViewController", "resetCards", "addProfile",
                                            "<present>", "unsetShouldOpenAddProfileViewController"}));
  ASSERT_EQ(presentedControllers.size(), 1u);
  EXPECT_TRUE(store.getState().addProfile);

  sent.clear();
  send(HomeAction::make<"unsetShouldShowLoading">());  // an unrelated state change presents nothing
  showProfiles({}, std::nullopt);
  controller->emptyProfileView().callToAction().click();
  EXPECT_EQ(sent.back(), "unsetShouldOpenAddProfileViewController");
  EXPECT_EQ(presentedControllers.size(), 2u);
}

TEST_F(HomeViewTest, LoadingOverlayShowsAndHidesRepeatedly) {
  showWindow();
  for (int round = 0; round < 2; ++round) {
    send(HomeAction::make<"setShouldShowLoading">());
    ASSERT_TRUE(controller->loadingView().isVisibleTo(&root()));
    EXPECT_EQ(controller->loadingView().geometry(), root().rect());
    EXPECT_TRUE(controller->spinnerView().isAnimating());
    EXPECT_EQ(controller->loadingLabel().text().toStdString(), LocalizedString::authenticationActivityIndicatorMessage().text());
    EXPECT_EQ(shared::ui::layerOf(controller->loadingView())->backgroundColor, QColor(221, 221, 221));
    EXPECT_EQ(controller->loadingLabel().geometry().top(), root().rect().center().y() + 32);
    send(HomeAction::make<"unsetShouldShowLoading">());
    EXPECT_FALSE(controller->loadingView().isVisibleTo(&root()));
  }
}

TEST_F(HomeViewTest, ShowingTheContentFetchesTheList) {
  nexal->answerGetProfiles(three());
  controller->view()->show();
  loop->runAll();
  QApplication::processEvents();
  EXPECT_EQ(sent.at(0), "updateProfiles");
  EXPECT_TRUE(listMode());
}

TEST_F(HomeViewTest, ASetUpPopoverRequestIsAnsweredWithReset) {
  showWindow();
  showProfiles(three(), "alice@example.com");
  send(HomeAction::setUpPopover(SetUpPopoverAction::registrationSucceeded));
  EXPECT_EQ(store.getState().setUpPopover, SetUpPopoverState::registrationSucceeded);
  sent.clear();
  send(HomeAction::card(0, card::CardAction::make<"setUpOtherDevicesButtonDidDisplay">()));
  EXPECT_EQ(sent, (std::vector<std::string>{"card", "setUpPopover", "setUpPopover"}));
  EXPECT_EQ(store.getState().setUpPopover, SetUpPopoverState::disabled);
}

// The download link reads the build's address on every click: an address that makes no URL
// only logs why; a good one logs and opens it, again on every click.
TEST_F(HomeViewTest, PlatformPromotionOpensOnlyAValidDownloadAddress) {
  const platform::foundation::PlistDictionary original = platform::foundation::InfoDictionary::main();
  struct Case {
    std::string address;
    std::vector<std::string> lines;
    std::vector<QUrl> opened;
  };
  const Case cases[] = {
      {"not a url", {"error ui: Failed to create downloads URL"}, {}},
      {"", {"error ui: Failed to create downloads URL"}, {}},
      {"https://download.corvane.example/all platforms", {"error ui: Failed to create downloads URL"}, {}},
      {"https://download.corvane.example/desktop",
       {"default ui: Opening downloads URL: https://download.corvane.example/desktop",
        "default ui: Opening downloads URL: https://download.corvane.example/desktop"},
       {QUrl("https://download.corvane.example/desktop"), QUrl("https://download.corvane.example/desktop")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto dictionary = original;
    dictionary["XCCONFIG_APP_DOWNLOAD_URL"] = c.address;
    platform::foundation::InfoDictionary::install(dictionary);
    {
      std::lock_guard lock(fakes.lines->mutex);
      fakes.lines->lines.clear();
    }
    fakes.opened.clear();
    PlatformPromotionView view;
    for (int click = 0; click < static_cast<int>(std::max<std::size_t>(c.opened.size(), 1)); ++click) {
      view.callToActionTextButton().click();
    }
    std::vector<std::string> lines;
    for (const auto& line : fakes.lines->snapshot()) {
      lines.push_back(std::string(line.type == shell::LogType::error ? "error " : "default ") +
                      std::string(shell::rawValue(line.category)) + ": " + line.message);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(fakes.opened, c.opened);
  }
  platform::foundation::InfoDictionary::install(original);
}

TEST_F(HomeViewTest, ScreensInLightAndDark) {
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    auto window = std::make_shared<HomeViewController>(store);
    window->view()->show();
    loop->runAll();
    showProfiles(three(), "alice@example.com");
    QApplication::processEvents();
    EXPECT_EQ(QFontInfo(window->tableHeaderView().titleLabel().font()).pixelSize(), 18);
    EXPECT_FALSE(QFontInfo(window->tableHeaderView().titleLabel().font()).family().isEmpty());
    saveScreen(*window->view(), "home-list", dark);
    EXPECT_TRUE(window->environmentLabel().isVisibleTo(window->view()));
    EXPECT_FALSE(window->environmentLabel().geometry().isEmpty()) << window->environmentLabel().geometry().width();

    // The set-up invitation points at the card's set-up button, then the request is reset.
    send(HomeAction::setUpPopover(SetUpPopoverAction::registrationSucceeded));
    send(HomeAction::card(1, card::CardAction::make<"setUpOtherDevicesButtonDidDisplay">()));
    QApplication::processEvents();
    auto* shown = dynamic_cast<card::CardView*>(window->cardView());
    ASSERT_NE(shown, nullptr);
    QWidget& popover = shown->profileInfoView().setUpPopover().popover();
    EXPECT_TRUE(popover.isVisible());
    EXPECT_EQ(store.getState().setUpPopover, SetUpPopoverState::disabled);
    saveScreen(popover, "home-set-up-popover", dark);
    shown->profileInfoView().setUpPopover().dismiss();

    send(HomeAction::make<"setShouldShowLoading">());
    QApplication::processEvents();
    EXPECT_EQ(shared::ui::layerOf(window->loadingView())->backgroundColor, dark ? QColor(68, 68, 68) : QColor(221, 221, 221));
    saveScreen(*window->view(), "home-loading", dark);
    send(HomeAction::make<"unsetShouldShowLoading">());

    showProfiles({}, std::nullopt);
    QApplication::processEvents();
    saveScreen(*window->view(), "home-empty", dark);
  }
}

}  // namespace
}  // namespace app::profiles::home

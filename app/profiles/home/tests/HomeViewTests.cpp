// The main window's content offscreen: the header's texts, list and empty mode, the loading
// overlay, the add-profile order, user and programmatic selection; every screen is saved as a
// picture in light and dark.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>
#include <QDir>
#include <QFontInfo>
#include <QScrollBar>

#include <condition_variable>
#include <mutex>

#include <QtTest/QTest>

#include "TestServer.h"
#include "app/credentials/prompt/AuthenticationPromptView.h"
#include "shared/ui/Keyboard.h"

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "ProfileFixture.h"
#include "app/profiles/home/HomeReducer.h"
#include "app/profiles/home/HomeViewController.h"
#include "app/profiles/home/PlatformPromotionView.h"
#include "app/shell/WindowController.h"
#include "platform/foundation/InfoDictionary.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/ui/ImageLoader.h"
#include "platform/http/Http.h"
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
  // While the flow is open a second request opens nothing; once it has gone, the next one opens it.
  controller->emptyProfileView().callToAction().click();
  EXPECT_EQ(sent.back(), "setShouldOpenAddProfileViewController");
  EXPECT_EQ(presentedControllers.size(), 1u);
  send(HomeAction(HomeAction::AddProfile{add::AddProfileAction::make<"didDismissViewController">()}));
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

// While the loading overlay is up nothing under it takes keys: Tab finds no control there and
// Space or Return sends nothing. When it goes, the keys are back on the control that had them.
TEST_F(HomeViewTest, NothingUnderTheLoadingOverlayTakesKeysAndTheFocusComesBack) {
  shell::WindowController main(controller);
  main.showWindow();
  loop->runAll();
  showProfiles(three(), "alice@example.com");
  ASSERT_TRUE(QTest::qWaitForWindowActive(main.window()));
  QWindow* window = main.window()->windowHandle();
  QTest::keyClick(window, Qt::Key_Tab);
  QWidget* opener = QApplication::focusWidget();
  ASSERT_EQ(opener, &controller->tableHeaderView().addProfileButton());

  for (int round = 0; round < 2; ++round) {
    send(HomeAction::make<"setShouldShowLoading">());
    sent.clear();
    for (int tabs = 1; tabs <= 8; ++tabs) {
      for (int i = 0; i < tabs; ++i) QTest::keyClick(window, Qt::Key_Tab);
      QTest::keyClick(window, Qt::Key_Space);
      QTest::keyClick(window, Qt::Key_Return);
      const QWidget* focused = QApplication::focusWidget();
      EXPECT_TRUE(focused == nullptr || focused == &controller->loadingView()) << focused->metaObject()->className();
    }
    loop->runAll();
    EXPECT_EQ(sent, std::vector<std::string>());
    for (QWidget* widget : root().findChildren<QWidget*>()) {
      if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(&root())) {
        EXPECT_FALSE(widget->isEnabled()) << widget->metaObject()->className() << " is live under the overlay";
      }
    }

    send(HomeAction::make<"unsetShouldShowLoading">());
    EXPECT_EQ(QApplication::focusWidget(), opener);
  }
  QTest::keyClick(window, Qt::Key_Space);
  loop->runAll();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "setShouldOpenAddProfileViewController"), sent.end());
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
    shell::WindowController main(window);
    main.showWindow();  // as the app opens it: no control singled out, so no focus ring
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


// Logos served on 127.0.0.1: one answers with a picture, one 404, one is held until the test lets
// it go, one is text, one is too large. The app's own loader fetches them for the list and the card.
class HomeLogoTest : public HomeViewTest {
 protected:
  HomeLogoTest() {
    auto& http = server.server();
    http.Get("/ok.png", [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.set_content(png(Qt::red), "image/png");
    });
    http.Get("/missing.png", [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.status = 404;
    });
    http.Get("/held.png", [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      std::unique_lock lock(heldMutex);
      heldReleased.wait(lock, [this] { return released; });
      response.set_content(png(Qt::green), "image/png");
    });
    http.Get("/text", [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.set_content("no picture here", "image/png");
    });
    http.Get("/huge.png", [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.set_content(std::string(std::size_t(ui::kMaxImageBytes) + 1, 'x'), "image/png");
    });
    loader = ui::installImageLoader();
  }
  ~HomeLogoTest() override {
    release();
    shared::ui::setRemoteImageLoader(nullptr);
  }

  static std::string png(QColor color) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }
  void release() {
    {
      std::lock_guard lock(heldMutex);
      released = true;
    }
    heldReleased.notify_all();
  }
  // Runs the answers that come back until at most `left` addresses are still on their way.
  void waitForLogos(std::size_t left) {
    while (loader->inFlight() > left && loop->waitForTask(std::chrono::seconds(20))) loop->runAll();
    QApplication::processEvents();
  }
  Profile withLogo(std::string handle, std::string name, const std::string& path) {
    Profile profile = makeProfile(std::move(handle), std::move(name));
    profile.logoURL = server.url(path);
    return profile;
  }
  shared::ui::ImageView& rowIcon(int row) {
    // Rows get their views as they scroll into sight.
    controller->tableView().scrollTo(controller->tableView().model()->index(row, 0));
    QApplication::processEvents();
    auto* cell = dynamic_cast<ProfileTableCellView*>(controller->tableView().cellWidget(row, 0));
    EXPECT_NE(cell, nullptr) << row;
    return cell->profileRowView().iconImageView();
  }
  shared::ui::ImageView& cardLogo() {
    auto* card = dynamic_cast<card::CardView*>(controller->cardView());
    EXPECT_NE(card, nullptr);
    auto* logo = dynamic_cast<shared::ui::ImageView*>(card->profileInfoView().stackView().arrangedSubviews().at(0));
    EXPECT_NE(logo, nullptr);
    return *logo;
  }
  static QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

  // The held answer waits on these, so they outlive the server's threads.
  std::mutex heldMutex;
  std::condition_variable heldReleased;
  bool released = false;
  platform::http::testing::TestServer server;
  std::shared_ptr<ui::ImageLoader> loader;
  std::vector<Profile> logoProfiles() {
    return {withLogo("a@example.com", "A answers", "/ok.png"), withLogo("b@example.com", "B missing", "/missing.png"),
            withLogo("c@example.com", "C held", "/held.png"), withLogo("d@example.com", "D text", "/text"),
            withLogo("e@example.com", "E huge", "/huge.png")};
  }
};

TEST_F(HomeLogoTest, ListAndCardShowServedLogosAndThePlaceholderOtherwise) {
  showWindow();
  showProfiles(logoProfiles(), "a@example.com");
  ASSERT_TRUE(listMode());
  ASSERT_EQ(controller->tableView().rowCount(), 5);
  waitForLogos(1);  // all but the held one
  EXPECT_EQ(centre(rowIcon(0).image()), QColor(Qt::red));
  EXPECT_EQ(centre(cardLogo().image()), QColor(Qt::red));
  for (int row : {1, 2, 3, 4}) EXPECT_EQ(rowIcon(row).image(), shared::ui::fallbackProfileIcon()) << row;

  release();
  waitForLogos(0);
  EXPECT_EQ(centre(rowIcon(2).image()), QColor(Qt::green));
  for (int row : {1, 3, 4}) EXPECT_EQ(rowIcon(row).image(), shared::ui::fallbackProfileIcon()) << row;

  // The row and the card (rebuilt on every state) shared one fetch; the cache answers the rest.
  const auto requests = server.received();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/ok.png"; }), 1);
  send(HomeAction::make<"unsetShouldShowLoading">());
  EXPECT_EQ(centre(cardLogo().image()), QColor(Qt::red));
  EXPECT_EQ(loader->inFlight(), 0u);
}

// A logo that failed is not fetched again while the list changes (rows and card are rebuilt each
// time) for five minutes; it is once they have passed, and a profile whose logo changes gets the
// new one at once.
TEST_F(HomeLogoTest, AFailedLogoWaitsFiveMinutesUnlessItsProfileChanges) {
  auto now = std::chrono::steady_clock::time_point{};
  loader = std::make_shared<ui::ImageLoader>(std::make_unique<ui::HttpImageFetcher>(platform::http::liveClient()),
                                             32 * 1024 * 1024, [&now] { return now; });
  shared::ui::setRemoteImageLoader(loader);
  release();
  showWindow();
  auto fetched = [this](const std::string& path) {
    const auto requests = server.received();
    return std::count_if(requests.begin(), requests.end(), [&path](const auto& r) { return r.path == path; });
  };
  std::vector<Profile> profiles = {withLogo("a@example.com", "A answers", "/ok.png"),
                                   withLogo("b@example.com", "B missing", "/missing.png"),
                                   withLogo("d@example.com", "D text", "/text")};
  showProfiles(profiles, "b@example.com");
  waitForLogos(0);
  EXPECT_EQ(fetched("/missing.png"), 1);
  EXPECT_EQ(fetched("/text"), 1);

  profiles.push_back(withLogo("e@example.com", "E new", "/ok.png"));
  showProfiles(profiles, "b@example.com");
  waitForLogos(0);
  EXPECT_EQ(rowIcon(1).image(), shared::ui::fallbackProfileIcon());
  EXPECT_EQ(cardLogo().image(), shared::ui::fallbackProfileIcon());
  EXPECT_EQ(fetched("/missing.png"), 1);
  EXPECT_EQ(fetched("/text"), 1);

  now += std::chrono::minutes(4) + std::chrono::seconds(59);
  profiles[1].logoURL = server.url("/held.png");
  showProfiles(profiles, "b@example.com");
  waitForLogos(0);
  EXPECT_EQ(fetched("/held.png"), 1);
  EXPECT_EQ(centre(rowIcon(1).image()), QColor(Qt::green));
  EXPECT_EQ(centre(cardLogo().image()), QColor(Qt::green));
  EXPECT_EQ(fetched("/text"), 1);

  now += std::chrono::seconds(1);
  profiles.push_back(withLogo("f@example.com", "F new", "/ok.png"));
  showProfiles(profiles, "b@example.com");
  waitForLogos(0);
  (void)rowIcon(2);
  waitForLogos(0);
  EXPECT_EQ(fetched("/text"), 2);
  EXPECT_EQ(fetched("/ok.png"), 1);  // the cache answers for the logo that arrived
}

TEST_F(HomeLogoTest, ListWithLogosInLightAndDark) {
  release();
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    auto window = std::make_shared<HomeViewController>(store);
    shell::WindowController main(window);
    main.showWindow();  // as the app opens it: no control singled out, so no focus ring
    loop->runAll();
    showProfiles(logoProfiles(), "a@example.com");
    waitForLogos(0);
    saveScreen(*window->view(), "home-list-logos", dark);
  }
}


// The empty main window's "Add your first profile": what it paints on the blue is white (the
// text and its plus), in both appearances; dark text on the blue would be the fault.
TEST_F(HomeViewTest, TheEmptyViewsButtonPaintsWhiteOnBlue) {
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    auto window = std::make_shared<HomeViewController>(store);
    shell::WindowController main(window);
    main.showWindow();  // as the app opens it: no control singled out, so no focus ring
    loop->runAll();
    showProfiles({}, std::nullopt);
    ASSERT_TRUE(window->emptyProfileView().isVisibleTo(window->view()));
    app::ui::ImageTextButton& button = window->emptyProfileView().callToAction();
    const QImage painted = window->view()->grab(QRect(button.mapTo(window->view(), QPoint(0, 0)), button.size())).toImage();
    const QColor blue = shared::ui::palette::primaryBlue(shared::ui::appearanceFor(dark));
    int light = 0;
    int darkPixels = 0;
    for (int y = 0; y < painted.height(); ++y) {
      for (int x = 0; x < painted.width(); ++x) {
        const QColor pixel = painted.pixelColor(x, y);
        if (pixel.lightness() > 230) ++light;
        // Anything painted on the blue lies between the blue and the text colour.
        if (pixel.lightness() < blue.lightness() - 40) ++darkPixels;
      }
    }
    EXPECT_GT(light, 20) << (dark ? "dark" : "light");
    EXPECT_EQ(darkPixels, 0) << (dark ? "dark" : "light");
  }
}

// The main window by keyboard, opened through its window controller as the app opens it: the keys
// are on the window and no ring shows until Tab; Tab reaches the header's add button first, Space
// presses it (the add-profile flow opens), and the focus ring shows.
TEST_F(HomeViewTest, TheMainWindowByKeyboard) {
  shell::WindowController main(controller);
  main.showWindow();
  loop->runAll();
  showProfiles(three(), "alice@example.com");
  ASSERT_TRUE(QTest::qWaitForWindowActive(main.window()));
  EXPECT_EQ(QApplication::focusWidget(), &root());
  EXPECT_EQ(shared::ui::shownFocusRing(), nullptr);
  QWindow* window = main.window()->windowHandle();

  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), &controller->tableHeaderView().addProfileButton());
  ASSERT_NE(shared::ui::shownFocusRing(), nullptr);
  EXPECT_TRUE(shared::ui::shownFocusRing()->isVisible());
  // Every later Tab lands on a control, and a full round comes back to the add button.
  std::vector<QWidget*> visited;
  for (int i = 0; i < 20 && (visited.empty() || visited.back() != &controller->tableHeaderView().addProfileButton()); ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget());
  }
  ASSERT_FALSE(visited.empty());
  EXPECT_EQ(visited.back(), &controller->tableHeaderView().addProfileButton());
  // Reading order: the list and the promotion's link under it, then the card's about link and
  // its two buttons along the bottom.
  auto* card = dynamic_cast<card::CardView*>(controller->cardView());
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(visited.size(), 6u);
  EXPECT_EQ(visited[0], &controller->tableView());
  EXPECT_EQ(visited[3], &card->profileInfoView().setUpOtherDevicesButton());
  EXPECT_EQ(visited[4], &card->profileInfoView().removeButton());
  EXPECT_LT(visited[1]->mapTo(&root(), QPoint(0, 0)).x(), 304);  // the promotion's link, in the list column
  EXPECT_GT(visited[2]->mapTo(&root(), QPoint(0, 0)).x(), 304);  // the about link, on the card
  QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), visited.size() >= 2 ? visited[visited.size() - 2] : nullptr);
  QTest::keyClick(window, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), &controller->tableHeaderView().addProfileButton());

  sent.clear();
  QTest::keyClick(window, Qt::Key_Space);
  loop->runAll();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "setShouldOpenAddProfileViewController"), sent.end());
  // The desktop's switch reaches the views as it does in the app.
  shared::ui::followApplicationAppearance();
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    QApplication::processEvents();
    saveScreen(*root().window(), "home-focused-control", dark);
    // The card's text follows the switch with the rest (nothing above it fixes its palette).
    EXPECT_EQ(card->profileInfoView().palette().color(QPalette::WindowText).lightnessF() > 0.5, dark);
  }
}

// Consent is never given by a stray key: the prompt shows without taking the focus, so Return and
// Space typed into the main window reach the main window only, and the core's reply is not called.
// Escape on the prompt declines; Tab then Space on the prompt's own buttons agrees.
TEST_F(HomeViewTest, KeysInTheMainWindowNeverAnswerTheConsentPrompt) {
  showWindow();
  showProfiles(three(), "alice@example.com");
  root().setFocus();  // as the main window opens
  root().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&root()));
  QWindow* window = root().windowHandle();
  QWidget* focused = QApplication::focusWidget();

  std::vector<bool> answers;
  app::credentials::prompt::AuthenticationPromptView prompt;
  platform::nexal::AuthenticationPrompt asked{"Console", {{"Website", "console.example.org"}}};
  prompt.show(asked, [&answers](bool allowed) { answers.push_back(allowed); });
  loop->runAll();
  QApplication::processEvents();
  ASSERT_TRUE(prompt.window().isVisible());
  EXPECT_TRUE(prompt.window().testAttribute(Qt::WA_ShowWithoutActivating));
  // Even once active, no button of the prompt holds the focus until the person moves it there.
  EXPECT_EQ(qobject_cast<QAbstractButton*>(prompt.window().focusWidget()), nullptr);
  // The offscreen platform activates every window it shows, which a desktop does not do for a
  // window that asks to be shown without activation: give the main window back its activation.
  root().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&root()));
  EXPECT_EQ(QApplication::focusWidget(), focused);

  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) QTest::keyClick(window, key);
  loop->runAll();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(prompt.isShown());

  // Return on the prompt itself, with nothing focused in it, does nothing either: no default.
  QWindow* promptWindow = prompt.window().windowHandle();
  QTest::keyClick(promptWindow, Qt::Key_Return);
  EXPECT_TRUE(answers.empty());

  QTest::keyClick(promptWindow, Qt::Key_Escape);
  loop->runAll();
  EXPECT_EQ(answers, std::vector<bool>{false});

  // A second prompt answered by moving to Agree and pressing Space.
  prompt.show(asked, [&answers](bool allowed) { answers.push_back(allowed); });
  loop->runAll();
  QApplication::processEvents();
  prompt.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&prompt.window()));
  for (int i = 0; i < 3 && QApplication::focusWidget() != &prompt.modal().allowButton(); ++i) {
    QTest::keyClick(promptWindow, Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), &prompt.modal().allowButton());
  QTest::keyClick(promptWindow, Qt::Key_Space);
  loop->runAll();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

// The consent prompt over the main window, as a person sees it: its border and shadow set it
// apart from the window of the same colour behind it.
TEST_F(HomeViewTest, ThePromptOverTheMainWindowLightAndDark) {
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    auto window = std::make_shared<HomeViewController>(store);
    shell::WindowController main(window);
    main.showWindow();  // as the app opens it: no control singled out, so no focus ring
    loop->runAll();
    showProfiles(three(), "alice@example.com");
    app::credentials::prompt::AuthenticationPromptView prompt;
    prompt.modal().configure({"Console", {{"Website", "console.example.org"}, {"Profile", "Jordan Reyes (work)"}}}, nullptr);
    prompt.window().adjustSize();
    QImage picture = window->view()->grab().toImage();
    QPainter painter(&picture);
    const QImage over = prompt.window().grab().toImage();
    painter.drawImage(QPoint(picture.width() - over.width() - 8, 8), over);
    painter.end();
    const QString path = QDir(screenshotDir()).filePath(QStringLiteral("prompt-over-main-window-%1.png").arg(dark ? "dark" : "light"));
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
  }
}

}  // namespace
}  // namespace app::profiles::home

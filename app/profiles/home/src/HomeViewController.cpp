#include "app/profiles/home/HomeViewController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/profiles/add/AddProfileViewControllerFactory.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/ui/Popover.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/RootBinding.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/Style.h"

namespace app::profiles::home {

namespace L = shared::ui::LabelStyle;
namespace sui = shared::ui;
using namespace shared::ui::Spacing;

namespace {

constexpr int kColumnWidth = 304;
constexpr int kRowHeight = 72;

// The root view: calls back on every resize and show, so the overlays can follow its size and the
// controller can tell when the window is about to show it.
class HomeRootView : public QWidget {
 public:
  std::function<void()> onResize;
  std::function<void()> onShow;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (onResize) onResize();
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (onShow) onShow();
  }
};

QWidget* makeCardView(CardStore store) { return new card::CardView(std::move(store)); }

std::function<QWidget*(CardStore)>& cardViewFactory() {
  static std::function<QWidget*(CardStore)> factory = makeCardView;
  return factory;
}

sui::Appearance appearanceOf(const QWidget& widget) { return sui::appearanceFor(sui::isDarkAppearance(widget)); }

}  // namespace

HomeViewController::HomeViewController(HomeStore store) : store_(std::move(store)) {}

HomeViewController::~HomeViewController() { *alive_ = false; }

void HomeViewController::setCardViewFactory(std::function<QWidget*(CardStore)> factory) {
  cardViewFactory() = factory ? std::move(factory) : makeCardView;
}

QWidget* HomeViewController::loadView() {
  auto* root = new HomeRootView;
  root_ = root;
  // The window opens with the focus here, on no control; Tab goes from here to the first control.
  root->setFocusPolicy(Qt::ClickFocus);
  root->setFixedSize(shell::mainContentWidth, shell::mainContentHeight);
  setUpBackground(*root);
  setUpViews(*root);
  root->onResize = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) layOutOverlays();
  };
  root->onShow = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) viewWillAppear();
  };
  sui::observeAppearanceUpdated(*root, [this, alive = std::weak_ptr<bool>(alive_)](const sui::Notification& note) {
    if (alive.expired()) return;
    if (const auto appearance = sui::appearanceFrom(note)) paintBackgrounds(*appearance == sui::Appearance::dark);
  });

  // Each observation delivers its current value at once, so the first rendering happens here.
  std::weak_ptr<bool> alive = alive_;
  store_.observe(&HomeState::shouldShowLoading, [this, alive](bool show) {
    if (!alive.expired()) showLoading(show);
  })->store(observations_);
  store_.observe(&HomeState::shouldOpenAddProfileViewController, [this, alive](bool open) {
    if (!alive.expired()) presentAddProfileIfNeeded(open);
  })->store(observations_);
  store_.observe(&HomeState::cards, [this, alive](const std::vector<card::CardState>&) {
    if (!alive.expired()) updateScrollers();
  })->store(observations_);
  store_.observe(&HomeState::setUpPopover, [this, alive](SetUpPopoverState state) {
    if (!alive.expired()) showSetUpPopoverIfNeeded(state);
  })->store(observations_);
  store_.observe(&HomeState::profileDetail, [this, alive](const ProfileDetail& detail) {
    if (!alive.expired()) render(detail);
  })->store(observations_);
  layOutOverlays();
  return root;
}

// The palette's window colour behind everything (no blur).
void HomeViewController::setUpBackground(QWidget& root) {
  sui::layerBackgroundColor(sui::palette::windowBackground(appearanceOf(root)))(root);
}

void HomeViewController::setUpViews(QWidget& root) {
  const bool dark = sui::isDarkAppearance(root);

  leftColumn_ = new QWidget(&root);
  leftColumn_->setFixedWidth(kColumnWidth);
  auto* column = new QVBoxLayout(leftColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  tableHeaderView_ = new TableHeaderView;
  tableHeaderView_->onDidClickAddProfileButton = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) openAddProfile();
  };
  topDivider_ = new ui::Divider;
  tableView_ = new ui::TableView<Profile>;
  tableView_->setRowHeight(kRowHeight);
  tableView_->setFrameShape(QFrame::NoFrame);
  tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tableView_->didSelectContent = [this, alive = std::weak_ptr<bool>(alive_)](int, const Profile& profile) {
    if (!alive.expired()) didSelect(profile);
  };
  tableView_->viewForContent = [](const Profile& profile) -> QWidget* {
    auto* cell = new ProfileTableCellView;
    cell->configure(profile);
    return cell;
  };
  bottomDivider_ = new ui::Divider;
  platformPromotionView_ = new PlatformPromotionView;
  column->addWidget(tableHeaderView_);
  column->addWidget(topDivider_);
  column->addWidget(tableView_, 1);
  column->addWidget(bottomDivider_);
  column->addWidget(platformPromotionView_);

  profileScrollView_ = new ui::CenteringScrollView(&root);
  // See-through, without a style sheet: a style sheet fixes the palette of everything inside it
  // when it is applied, and the card would keep its light colours after a switch to dark.
  profileScrollView_->setAutoFillBackground(false);
  profileScrollView_->viewport()->setAutoFillBackground(false);

  auto* row = new QHBoxLayout(&root);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(leftColumn_);
  row->addWidget(profileScrollView_, 1);

  // The empty view lies above the list and the card; the platform promotion fills its slot.
  emptyProfileView_ = new ui::EmptyProfileView(&root);
  emptyProfileView_->onDidTapAddProfile = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) openAddProfile();
  };
  QWidget& slot = emptyProfileView_->platformPromotion();
  slot.setMinimumSize(0, 0);
  slot.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  auto* slotLayout = new QVBoxLayout(&slot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  slotLayout->addWidget(new PlatformPromotionView);
  slot.setMinimumSize(slotLayout->sizeHint().expandedTo(QSize(kColumnWidth, 0)));
  emptyProfileView_->raise();

  // The loading overlay's parts, added only while it shows.
  loadingView_ = new QWidget;
  spinnerView_ = new sui::ActivityIndicator(loadingView_);
  loadingLabel_ = new sui::Label(loadingView_);
  loadingView_->setParent(&root);
  loadingView_->hide();

  environmentLabel_ = new ui::EnvironmentNameView(&root);
  sui::composedStyle(sui::layerBackgroundColor(sui::palette::channelColor()), sui::layerCornerRadius(10))(*environmentLabel_);
  sui::ensureLayer(*environmentLabel_).masksToBounds = true;
  sui::layerDidChange(*environmentLabel_);
  environmentLabel_->raise();

  paintBackgrounds(dark);
}

void HomeViewController::paintBackgrounds(bool dark) {
  const QColor background = sui::palette::windowBackground(sui::appearanceFor(dark));
  if (root_ != nullptr) sui::layerBackgroundColor(background)(*root_);
  sui::layerBackgroundColor(background)(*platformPromotionView_);
  QPalette colors = tableView_->palette();
  colors.setColor(QPalette::Base, background);
  colors.setColor(QPalette::Window, background);
  tableView_->setPalette(colors);
  tableView_->viewport()->setPalette(colors);
}

void HomeViewController::layOutOverlays() {
  QWidget* root = root_;
  const QRect area = root->rect();
  emptyProfileView_->setGeometry(area);
  if (loadingView_->isVisibleTo(root)) {
    loadingView_->setGeometry(area);
    const QSize spinner = spinnerView_->sizeHint();
    const QPoint centre = area.center();
    spinnerView_->setGeometry(centre.x() - spinner.width() / 2, centre.y() - spinner.height() / 2, spinner.width(),
                              spinner.height());
    const QSize label = loadingLabel_->sizeHint();
    loadingLabel_->setGeometry(centre.x() - label.width() / 2, centre.y() + spacing32, label.width(), label.height());
  }
  // The badge's rounded ends clip to its bounds: the text keeps the corner radius clear on each side.
  constexpr int badgeRadius = 10;
  const QSize badge = (environmentLabel_->sizeHint() + QSize(2 * badgeRadius, 0)).expandedTo(QSize(24, 20));
  environmentLabel_->setGeometry(area.width() - spacing8 - badge.width(), spacing8, badge.width(), badge.height());
  environmentLabel_->raise();
}

void HomeViewController::viewWillAppear() { store_.send(HomeAction::make<"updateProfiles">()); }

void HomeViewController::viewDidLoad() {
  // Shown by the first rendering, before the view was this controller's: it covers from now on.
  if (!loadingView_->isHidden()) cover(*loadingView_);
}

void HomeViewController::showLoading(bool show) {
  if (!show) {
    // What it covered takes input again, and the keys go back where they were when it came.
    uncover(*loadingView_);
    spinnerView_->stopAnimation();
    loadingView_->hide();
    return;
  }
  // Each showing applies the overlay's colours and places it above everything added before.
  const bool dark = sui::isDarkAppearance(*loadingView_);
  const int grey = dark ? 68 : 221;
  sui::layerBackgroundColor(QColor(grey, grey, grey))(*loadingView_);
  sui::composedStyle(L::plain(), L::font(sui::font(QStringLiteral("Overpass"), 15)),
                     L::textColor(dark ? Qt::white : Qt::black),
                     L::text(QString::fromStdString(ui::LocalizedString::authenticationActivityIndicatorMessage().text())))(
      *loadingLabel_);
  loadingView_->show();
  loadingView_->raise();
  environmentLabel_->raise();
  spinnerView_->startAnimation();
  layOutOverlays();
  // It hides what it covers, and takes their input as a presented screen does: no key or click
  // reaches the list, the card or a screen presented before it until it goes.
  cover(*loadingView_);
}

void HomeViewController::presentAddProfileIfNeeded(bool shouldOpen) {
  if (!shouldOpen) return;
  store_.send(HomeAction::make<"resetCards">());
  auto flowStore = store_.scope([](const HomeState& state) { return state.addProfile; }, HomeAction::addProfilePath());
  shell::Current().ui.present(*this, add::makeAddProfileViewController(std::move(flowStore)));
  store_.send(HomeAction::make<"unsetShouldOpenAddProfileViewController">());
}

// The table's scroller is Qt's as-needed one: it shows exactly while the rows overflow.
void HomeViewController::updateScrollers() {
  tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void HomeViewController::showSetUpPopoverIfNeeded(SetUpPopoverState state) {
  if (state != SetUpPopoverState::sourceViewDidDisplay) return;
  // Every card shown (in practice the one) points its invitation at its set-up button.
  if (auto* card = dynamic_cast<card::CardView*>(profileScrollView_->widget())) {
    ui::Popover& popover = card->profileInfoView().setUpPopover();
    popover.setContentView(popover.makeContentView());
    popover.showBelow(card->profileInfoView().setUpOtherDevicesButton());
  }
  store_.send(HomeAction::setUpPopover(SetUpPopoverAction::reset));
}

void HomeViewController::render(const ProfileDetail& detail) {
  tableView_->setCollection(detail.profiles);
  tableHeaderView_->update(static_cast<int>(detail.profiles.size()));
  // Tab reads the list column from the top (the add button, the list, the promotion's link); the
  // card's controls follow. The header has just put its button back, at the end of the order.
  QWidget* previous = root_;
  for (QWidget* next : std::initializer_list<QWidget*>{&tableHeaderView_->addProfileButton(), tableView_,
                                                       &platformPromotionView_->callToActionTextButton()}) {
    QWidget::setTabOrder(previous, next);
    previous = next;
  }
  std::optional<std::size_t> index;
  if (detail.defaultProfile) {
    const auto found = std::find(detail.profiles.begin(), detail.profiles.end(), *detail.defaultProfile);
    if (found != detail.profiles.end()) index = static_cast<std::size_t>(found - detail.profiles.begin());
  }
  if (!index) {
    delete profileScrollView_->takeWidget();
    tableView_->hide();
    tableHeaderView_->hide();
    platformPromotionView_->hide();
    // It keeps its place in the stack, above the list and the card: raised, it would come over
    // the loading overlay and the screens presented over this view.
    emptyProfileView_->show();
    environmentLabel_->raise();
    return;
  }
  const auto i = static_cast<std::int64_t>(*index);
  QWidget* card = cardViewFactory()(store_.scope(&HomeState::cards, i, HomeAction::cardPath()));
  delete profileScrollView_->takeWidget();
  profileScrollView_->setWidget(card);
  // The scroll area fills what it holds with the window role's grey; the card paints its own surface.
  card->setAutoFillBackground(false);
  {
    // Selecting the default's row is not the user's choice: nothing is sent for it.
    selectingProgrammatically_ = true;
    tableView_->selectRow(static_cast<int>(i));
    selectingProgrammatically_ = false;
  }
  tableView_->scrollTo(tableView_->model()->index(static_cast<int>(i), 0));
  tableView_->show();
  tableHeaderView_->show();
  platformPromotionView_->show();
  emptyProfileView_->hide();
}

void HomeViewController::didSelect(const Profile& profile) {
  if (selectingProgrammatically_) return;
  store_.send(HomeAction::make<"resetCards">());
  store_.send(HomeAction::make<"profileSwitched">(profile));
}

void HomeViewController::openAddProfile() { store_.send(HomeAction::make<"setShouldOpenAddProfileViewController">()); }

std::shared_ptr<shell::ViewController> makeHomeViewController(HomeStore store) {
  return std::make_shared<HomeViewController>(std::move(store));
}

}  // namespace app::profiles::home

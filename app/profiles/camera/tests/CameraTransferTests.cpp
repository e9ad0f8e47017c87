// The code goes from one computer's screen to the other's camera: the exporter's export screen is
// drawn to a picture, the picture is fed to the importer's camera as frames, and the code read
// from them moves the profile through a broker of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <cstdlib>
#include <fstream>
#include <future>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "CameraTestWorld.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "app/profiles/card/ExportInfoView.h"
#include "architecture/Reducer.h"
#include "platform/camera/Frame.h"
#include "platform/nexal/LocalNexal.h"

namespace app::profiles::camera {
namespace {

using namespace std::chrono_literals;
using namespace app::profiles::card;
using CardStore = architecture::Store<CardState, CardAction>;

// One thread drives every stage. Promises turn the two sides' callbacks into waits, and the export
// is still pending while its code is drawn, scanned and imported; its own result is read last.
TEST(CameraTransfer, TheExportScreensCodeReadByTheCameraMovesTheProfile) {
  if (!platform::nexal::testing::Mosquitto::installed()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
  qtTestApp();
  // Declared ahead of everything that keeps files under it. Locals are destroyed in reverse order,
  // so the broker and both sides are gone before this directory object is.
  platform::nexal::testing::TempDir temp;
  ::setenv("CORVANE_KEYCHAIN_DIR", (temp.path() / "keys").c_str(), 1);
  platform::nexal::testing::Mosquitto broker(temp.path() / "broker");
  ASSERT_TRUE(broker.start());
  const auto settings = temp.path() / "broker.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its mode changes and before either side is given its path.
  std::ofstream(settings) << R"({"caFile":")" << broker.caFile().string() << R"("})";
  ::chmod(settings.c_str(), 0600);
  // Builds one side with its own store and runtime directory, for example a/store.db and a/run.
  // The two sides share the broker's URL and settings file.
  const auto make = [&](const std::string& side) {
    platform::nexal::LocalNexalOptions options;
    options.storePath = temp.path() / side / "store.db";
    options.runtimeDir = temp.path() / side / "run";
    options.rendezvousUrl = broker.url();
    options.brokerSettingsFile = settings;
    options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
    // The person agrees to the registration the test starts with.
    options.authenticationPrompt = [](platform::nexal::AuthenticationPrompt, std::function<void(bool)> completion) {
      // Calling an empty std::function throws, hence the check.
      if (completion) completion(true);
    };
    return platform::nexal::LocalNexal::make(options);
  };
  const auto exporter = make("a");
  const auto importer = make("b");
  std::promise<bool> registered;
  exporter->handleURL("corvane://register?token=t1&handle=me&name=Me", platform::nexal::TrustedSource::trustedSource,
                      [&](auto result) { registered.set_value(result.has_value()); });
  // Blocks until the registration callback has run, so the export below starts with the profile
  // already registered.
  ASSERT_TRUE(registered.get_future().get());

  std::promise<std::string> code;
  std::promise<bool> exported;
  exporter
      ->copy(platform::nexal::ExportProgressHandler([&](platform::nexal::CoreExportStatus status) {
        // A promise accepts one value and throws on a second, so this relies on the started status
        // being reported once per export.
        if (status.kind == platform::nexal::CoreExportStatus::Case::started) code.set_value(status.text);
      }))
      ->exportProfiles({"me"}, "", [&](std::expected<void, platform::nexal::BridgeError> result) {
        exported.set_value(result.has_value());
      });
  // Waits for the code alone, not for the end of the export. Waiting on `exported` here would come
  // before the import has even begun.
  const std::string shown = code.get_future().get();

  // The exporter's screen, as the card shows it, drawn to a picture.
  auto state = CardState::with(platform::nexal::Profile("me", "Me"));
  state.screen = CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token(shown)));
  // This reducer ignores every action and starts no effect, so the card stays on the export screen
  // whatever the view sends. The 0 is the unused int environment.
  CardStore store(state, architecture::Reducer<CardState, CardAction, int>([](CardState&, const CardAction&, const int&) {
                    return architecture::Effect<CardAction>::none();
                  }),
                  0);
  ExportInfoView view(store);
  view.resize(344, 344);
  view.show();
  QApplication::processEvents();
  // ARGB32 stores each pixel as one 32-bit value, which is what allows the rows to be read as
  // uint32_t below.
  const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  std::vector<std::uint32_t> pixels;
  // Rows are appended top to bottom without gaps. The size comes from the picture, not the view,
  // because a grab grows with the device pixel ratio: 344 by 344 at ratio 1, 688 by 688 at ratio
  // 2.
  for (int y = 0; y < picture.height(); ++y) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(y));
    pixels.insert(pixels.end(), line, line + picture.width());
  }

  // The importer's camera sees that picture, frame after frame.
  testing::CameraWorld world;
  auto [handle, session] = world.running();
  std::vector<std::string> read;
  session.observe.run([&](Camera::CaptureSession::Event event) {
    if (const auto* r = std::get_if<architecture::Case<"received", add::Code>>(&event)) read.push_back(r->value.rawValue);
  });
  // Turns the queues once so the observer is attached before the first frame is fed.
  world.pump();
  for (int i = 0; i < 3; ++i) {
    world.fake->feed(platform::camera::frameFromArgb(pixels, picture.width(), picture.height(),
                                                     platform::camera::PixelFormat::bgrx32));
    // Pumping after each feed lets that frame be read before the next arrives. Fed back to back, a
    // newer frame would replace the one waiting and fewer than three would be read.
    world.pump();
  }
  // Must stop the test when nothing was read: the loop below would pass on an empty list, and
  // front() on one is undefined.
  ASSERT_FALSE(read.empty());
  for (const auto& text : read) EXPECT_EQ(text, shown);  // the raw nine characters, every time

  // One import with what the camera read.
  std::promise<std::expected<std::vector<platform::nexal::Profile>, platform::nexal::BridgeError>> imported;
  importer->importProfiles(read.front(), "", [&](auto result) { imported.set_value(std::move(result)); });
  auto result = imported.get_future().get();
  ASSERT_TRUE(result) << result.error().localizedDescription();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front().handle, "me");
  EXPECT_TRUE(exported.get_future().get());
  // Each side is named by the same store path that `make` gave it.
  platform::nexal::LocalNexal::shutdown(temp.path() / "a" / "store.db");
  platform::nexal::LocalNexal::shutdown(temp.path() / "b" / "store.db");
}

}  // namespace
}  // namespace app::profiles::camera

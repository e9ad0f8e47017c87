// Whatever text a QR code holds reaches the credential core exactly as read: the core refuses
// what is not a waiting export's code, and nothing is written on account of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "CameraTestWorld.h"
#include "QrFrames.h"
#include "platform/nexal/LocalNexal.h"

namespace app::profiles::camera {
namespace {

using namespace std::chrono_literals;

std::set<std::filesystem::path> tree(const std::filesystem::path& root) {
  std::set<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) out.insert(entry.path());
  return out;
}

TEST(CameraImport, ScannedTextsReachTheCoreAsRead) {
  // The core's folder sits in a folder of the test's own, so a text that climbs out of it
  // ("../../x") is seen there and nothing else in the temporary folder can be mistaken for it.
  const auto outer = std::filesystem::temp_directory_path() /
                     ("corvane-camera-import-" + std::to_string(::getpid()));
  const auto scratch = outer / "core";
  std::filesystem::remove_all(outer);
  std::filesystem::create_directories(scratch / "runtime");
  platform::nexal::LocalNexalOptions options;
  options.storePath = scratch / "core.db";
  options.runtimeDir = scratch / "runtime";
  const auto core = platform::nexal::LocalNexal::make(options);

  auto importText = [&](const std::string& text) {
    std::promise<std::string> answer;
    core->importProfiles(text, "", [&](const std::expected<std::vector<platform::nexal::Profile>, platform::nexal::BridgeError>& result) {
      answer.set_value(result ? std::string("imported") : result.error().localizedDescription());
    });
    auto future = answer.get_future();
    return future.wait_for(30s) == std::future_status::ready ? future.get() : std::string("no answer");
  };
  // A well-formed code nobody exports: the folder as the core keeps it.
  EXPECT_NE(importText("AAAA11111").find("unknownToken"), std::string::npos);
  const auto before = tree(scratch);

  std::string binary;
  for (int i = 1; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string texts[] = {"../../x", std::string(4096, 'A'), "K7Q2-M9X TA/../../../etc/passwd", binary};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 16));
    testing::CameraWorld world;
    auto [handle, session] = world.running();
    std::vector<std::string> read;
    session.observe.run([&](Camera::CaptureSession::Event event) {
      if (const auto* r = std::get_if<architecture::Case<"received", add::Code>>(&event)) read.push_back(r->value.rawValue);
    });
    world.pump();
    world.fake->feed(platform::camera::testing::qrFrame(text, 3, platform::camera::PixelFormat::gray8, 400));
    world.pump();
    ASSERT_EQ(read.size(), 1u);
    const std::string answer = importText(read.front());
    EXPECT_NE(answer.find("unknownToken"), std::string::npos) << answer;
  }
  EXPECT_EQ(tree(scratch), before);
  EXPECT_FALSE(std::filesystem::exists(scratch.parent_path() / "x"));
  platform::nexal::LocalNexal::shutdown(options.storePath);
  std::filesystem::remove_all(outer);
}

}  // namespace
}  // namespace app::profiles::camera

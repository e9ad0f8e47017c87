/*
 * Carries out the remote config's work outside the state: making and closing the feature flag
 * client, finding, reading and replacing the saved data file, starting the client with that file
 * or by download, listening for new files, reading features and tracking events. Each operation
 * returns a labelled effect that does its work when run. A client has to be created before the
 * operations that take one can do anything useful. Listening and the start by download move to the
 * global queue and deliver on the main queue; the other effects add no queue change of their own.
 */
#include "app/services/RemoteConfigEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include "architecture/Scheduler.h"
#include "platform/foundation/BoundedFile.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/Config.h"

namespace app::services {

namespace {

namespace fs = std::filesystem;
namespace ff = platform::featureflags;
using architecture::Effect;
using architecture::Never;
using architecture::Scheduler;

// Used both to locate the file and to set it aside after a refusal, so the two places must go on
// sharing it.
constexpr std::string_view kDataFileName = "remoteConfigDataFile";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kClientNotInitialized = "Client not initialized";

// A data file stands in a label as its size, as Data prints: "1234 bytes".
std::string sizeText(const DataFile& bytes) { return std::to_string(bytes.size()) + " bytes"; }

shared::RuntimeError failure(std::string text) { return shared::RuntimeError::description(std::move(text)); }

// Work that starts on the global queue and delivers everything on the main queue.
template <class T>
Effect<T> offMainDeliveredOnMain(Effect<T> effect) {
  return effect.observe(Scheduler::global(), Scheduler::When::immediately())
      .receive(Scheduler::main(), Scheduler::When::immediately());
}

// The folder the data file lives in: <Application Support>/<bundle identifier>.
std::expected<fs::path, shared::RuntimeError> dataFolder(const RemoteConfigEnvironment::LiveServices& services) {
  const auto identifier = services.bundleIdentifier ? services.bundleIdentifier() : std::nullopt;
  // An empty identifier is refused like a missing one. Joined to the path it would add no folder,
  // and the data file would land directly in the support folder shared with other programs.
  if (!identifier || identifier->empty()) return std::unexpected(failure("No bundle identifier found"));
  const auto support = services.applicationSupport ? services.applicationSupport() : std::nullopt;
  if (!support) return std::unexpected(failure("Failed to get application support directory"));
  // With the support folder "/home/u/.local/share" and the identifier "org.example" this gives
  // "/home/u/.local/share/org.example".
  return *support / *identifier;
}

std::expected<fs::path, shared::RuntimeError> locateDataFile(const RemoteConfigEnvironment::LiveServices& services) {
  auto folder = dataFolder(services);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  // Only a path with nothing at it is created; whatever is there already is taken as it is.
  if (!fs::exists(fs::symlink_status(*folder, error))) {
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(failure("Failed to create directory at path: " + folder->string()));
    // The app's data is the user's alone.
    fs::permissions(*folder, fs::perms::owner_all, fs::perm_options::replace, error);
  }
  return *folder / std::string(kDataFileName);
}

// The saved data file: only a regular file (a FIFO or a device put in its place would hold up the
// main thread), and never more than one byte past the client's 1 MiB bound. A longer file loads
// as that much of it, which the client then refuses as too large, and it is set aside as any
// refused file is.
std::expected<DataFile, shared::RuntimeError> readDataFile(const fs::path& url) {
  // A file that cannot be opened and one that cannot be read give the same text, so a first run
  // without a saved file looks to the caller like a read failure.
  auto file = platform::foundation::openRegularFile(url);
  if (!file) return std::unexpected(failure("Failed to load data from contents of file"));
  auto bytes = platform::foundation::readAtMost(file->get(), ff::DataFile::kMaxBytes + 1);
  if (!bytes) return std::unexpected(failure("Failed to load data from contents of file"));
  return std::move(*bytes);
}

// Writes the bytes to a temporary file beside `url` (0600), syncs it and renames it into place, so
// a crash leaves either the old file or the new one.
bool writeAtomically(const fs::path& url, const DataFile& bytes) {
  // The temporary file must be in the same folder, because rename replaces a file in one step only
  // within one file system.
  fs::path temporary = url;
  temporary += ".XXXXXX";
  std::string name = temporary.string();
  // mkstemp writes the chosen name back into the string, which is why the calls further down use
  // name and not temporary. When it fails there is no file to remove.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  bool written = ::fchmod(fd, 0600) == 0;
  std::size_t offset = 0;
  // write may take only part of the bytes: of 1000, a first call may store 600, and the next then
  // starts at offset 600 with 400 left. Empty data skips the loop and puts an empty file in place.
  while (written && offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    // A signal arrived before anything was written; the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else offset += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the new name does not come to stand for content that has not
  // reached the disk. After a failed write the sync is skipped.
  written = written && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failure; with the operands swapped, a
  // failed write would leave the descriptor open. An error from close also counts as a failed
  // write.
  written = (::close(fd) == 0) && written;
  // Up to this point url has not been touched. If a step or the rename fails, only the temporary
  // file is removed and the old file remains.
  if (written && ::rename(name.c_str(), url.c_str()) == 0) return true;
  ::unlink(name.c_str());
  return false;
}

}  // namespace

RemoteConfigEnvironment::LiveServices RemoteConfigEnvironment::LiveServices::live() {
  return LiveServices{
      .makeClient =
          [](const std::string& sdkKey, std::chrono::seconds interval) {
            ff::Options options;
            options.endpoint = ff::endpointFromInfo();
            options.sdkKey = sdkKey;
            options.downloadInterval = interval;
            return ff::makeLiveClient(std::move(options));
          },
      .bundleIdentifier = []() -> std::optional<std::string> {
        // A missing entry, one that is not a text and an empty text all count as no identifier,
        // which dataFolder then reports as an error.
        const auto* value = platform::foundation::InfoDictionary::find(
            shared::rawValue(shared::ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS));
        const auto* text = value ? std::get_if<std::string>(value) : nullptr;
        if (!text || text->empty()) return std::nullopt;
        return *text;
      },
      .applicationSupport = []() -> std::optional<fs::path> {
        // Only an absolute path is accepted from either variable, so the result does not depend on
        // the working directory. An empty or relative XDG_DATA_HOME falls through to HOME: with
        // HOME set to "/home/u" the folder is "/home/u/.local/share". If neither is usable there
        // is no folder.
        const char* data = std::getenv("XDG_DATA_HOME");
        if (data && *data == '/') return fs::path(data);
        const char* home = std::getenv("HOME");
        if (home && *home == '/') return fs::path(home) / ".local" / "share";
        return std::nullopt;
      },
  };
}

const RemoteConfigEnvironment& RemoteConfigEnvironment::live() {
  // One record for the whole process, made on first use.
  static const RemoteConfigEnvironment record = live(LiveServices::live());
  return record;
}

RemoteConfigEnvironment RemoteConfigEnvironment::live(LiveServices services) {
  // The closures that need the services share this one copy and keep it alive for as long as any
  // of them or their effects exist.
  auto shared = std::make_shared<const LiveServices>(std::move(services));
  return RemoteConfigEnvironment{
      .createClient =
          [shared](const RemoteConfigSdkKey& sdkKey, const DownloadInterval& interval) {
            // Creation takes two steps: the key and interval give a function, and calling that
            // gives the effect. No client is made until the effect itself runs.
            return std::function<Effect<RemoteConfigClient>(architecture::Unit)>(
                [shared, sdkKey, interval](architecture::Unit) {
                  return Effect<RemoteConfigClient>::named(
                      {sdkKey, interval}, "createClient(_:run:)",
                      [shared, sdkKey, interval](const Effect<RemoteConfigClient>::Callback& deliver) {
                        // The client counts in whole seconds and the cast drops any fraction, so
                        // 90.5 becomes 90. makeClient must be set, since it is called without a
                        // check, unlike the two services that dataFolder uses.
                        const auto whole = std::chrono::seconds(static_cast<std::int64_t>(interval.rawValue));
                        deliver(RemoteConfigClient::over(shared->makeClient(sdkKey.rawValue, whole)));
                      });
                });
          },
      .destroyClient =
          [](const RemoteConfigClient& client) {
            return Effect<Never>::named({}, "destroyClient(_:run:)", [client](const Effect<Never>::Callback&) {
              if (!client.rawClient) return;
              // The listeners go first, so they are already detached when the client closes.
              // rawClient is asked again for the second step, and each answer is checked for null
              // on its own.
              if (auto raw = client.rawClient()) raw->removeAllListeners();
              if (auto raw = client.rawClient()) raw->close();
            });
          },
      .dataFileURL = Effect<Result<fs::path>>::named(
          {}, "dataFileURL(_:run:)",
          [shared](const Effect<Result<fs::path>>::Callback& deliver) { deliver(locateDataFile(*shared)); }),
      .loadDataFile =
          [](const fs::path& url) {
            // The URL is copied into the work, since the effect may run after the caller's
            // reference has ended.
            return Effect<Result<DataFile>>::named(
                {url}, "loadDataFile(_:run:)",
                [url](const Effect<Result<DataFile>>::Callback& deliver) { deliver(readDataFile(url)); });
          },
      .saveDataFile =
          [](const fs::path& url, const DataFile& bytes) {
            return Effect<Result<void>>::named(
                {url, sizeText(bytes)}, "saveDataFile(_:run:)", [url, bytes](const Effect<Result<void>>::Callback& deliver) {
                  // A failed save leaves the previous file as it was, because writeAtomically
                  // replaces it only in its last step.
                  if (writeAtomically(url, bytes)) deliver(Result<void>{});
                  else deliver(std::unexpected(failure("Failed to write to file")));
                });
          },
      .startListeningForUpdates =
          [](const RemoteConfigClient& client) {
            return offMainDeliveredOnMain(Effect<RemoteConfigUpdateEvent>::named(
                {client}, "startListeningForUpdates(_:run:)",
                [client](const Effect<RemoteConfigUpdateEvent>::Callback& deliver) {
                  // An unset rawClient and one that returns null are treated alike: both are
                  // reported as a client that is not initialized. The start operations below do
                  // the same.
                  auto raw = client.rawClient ? client.rawClient() : nullptr;
                  if (!raw) return deliver(RemoteConfigUpdateEvent::error(failure(std::string(kClientNotInitialized))));
                  // Our client always has its notification centre; a closed one refuses the
                  // registration instead.
                  const auto id = raw->addDataFileListener(
                      [deliver](const std::string& dataFile) { deliver(RemoteConfigUpdateEvent::dataFile(dataFile)); });
                  if (!id) return deliver(RemoteConfigUpdateEvent::error(failure("Failed to add data file changed listener")));
                  // The id follows once the listener is in place. The listener holds its own copy
                  // of deliver, so this effect goes on delivering a data file event for each
                  // change after the work itself has returned.
                  deliver(RemoteConfigUpdateEvent::notificationId(*id));
                }));
          },
      .startWithDataFile =
          [shared](const RemoteConfigClient& client, const DataFile& bytes) {
            return Effect<RemoteConfigStartEvent>::named(
                {client, sizeText(bytes)}, "startWithDataFile(_:run:)",
                [shared, client, bytes](const Effect<RemoteConfigStartEvent>::Callback& deliver) {
                  auto raw = client.rawClient ? client.rawClient() : nullptr;
                  if (!raw) return deliver(RemoteConfigStartEvent::error(failure(std::string(kClientNotInitialized))));
                  // The answer is there when the call returns, so the outcome is delivered before
                  // this work ends, unlike the start by download below.
                  auto started = raw->start(bytes, false, true);
                  if (started) return deliver(RemoteConfigStartEvent::started());
                  // A saved file the client refuses would keep the flags off on every later run:
                  // set it aside so the next start downloads a fresh one. Other failures say
                  // nothing about the file, which stays.
                  if (started.error().kind == ff::Error::Kind::invalidDataFile) {
                    // Only the bytes were passed in, so the path is built again from the same
                    // parts locateDataFile uses. If the folder cannot be determined, the file is
                    // left alone and the start error is still delivered.
                    if (auto folder = dataFolder(*shared)) {
                      const fs::path file = *folder / std::string(kDataFileName);
                      fs::path rejected = file;
                      rejected += std::string(kRejectedSuffix);
                      std::error_code ignored;
                      // The file becomes "remoteConfigDataFile.rejected" and replaces one set
                      // aside earlier, so at most one is kept. A failed rename is ignored, as the
                      // start error matters more to the caller.
                      fs::rename(file, rejected, ignored);
                    }
                  }
                  // Delivered after the rename, so a receiver that reacts by looking for the saved
                  // file does so when it has already been moved.
                  deliver(RemoteConfigStartEvent::error(failure(started.error().message)));
                });
          },
      .startWithoutDataFile =
          [](const RemoteConfigClient& client, const RemoteConfigResourceTimeout& timeout) {
            return offMainDeliveredOnMain(Effect<RemoteConfigStartEvent>::named(
                {client, timeout}, "startWithoutDataFile(_:run:)",
                [client, seconds = timeout.rawValue](const Effect<RemoteConfigStartEvent>::Callback& deliver) {
                  auto raw = client.rawClient ? client.rawClient() : nullptr;
                  if (!raw) return deliver(RemoteConfigStartEvent::error(failure(std::string(kClientNotInitialized))));
                  // Rounded to the nearest millisecond, so fractions of a second survive: 2.5
                  // gives 2500 ms.
                  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
                  // The outcome may come after this work has returned, so the callback keeps its
                  // own copy of deliver. A success carries the data file itself, not just a
                  // started event, which leaves the receiver free to save it.
                  raw->startAsync(limit, [deliver](std::expected<std::string, ff::Error> outcome) {
                    if (outcome) deliver(RemoteConfigStartEvent::dataFile(std::move(*outcome)));
                    else deliver(RemoteConfigStartEvent::error(failure(outcome.error().message)));
                  });
                }));
          },
      .getEnabledFeatures =
          [](const RemoteConfigClient& client, const RemoteConfigAttributes& attributes) {
            return Effect<FeatureMap>::named(
                {client, attributes}, "getEnabledFeatures(_:run:)",
                [client, attributes](const Effect<FeatureMap>::Callback& deliver) {
                  FeatureMap map;
                  auto raw = client.rawClient ? client.rawClient() : nullptr;
                  // This effect has no way to carry an error, so without a client it delivers an
                  // empty map, which looks the same as no feature being enabled.
                  if (!raw) return deliver(map);
                  const auto keys = raw->enabledFeatures(attributes.appInstanceId, attributes.dictionary());
                  for (const auto& key : keys) {
                    auto variables = raw->allFeatureVariables(key, attributes.appInstanceId, attributes.dictionary());
                    // An enabled feature whose variables cannot be read, or that has none, is left
                    // out, so a key in the map always comes with its variables.
                    if (!variables || !*variables) continue;
                    map.insert_or_assign(key, **variables);
                  }
                  deliver(map);
                });
          },
      .track =
          [](const RemoteConfigClient& client, const root::AppInstanceId& id, RemoteConfigEvent event) {
            // Delivers nothing, whatever happens: without a client the event is dropped, and the
            // result of tracking is discarded.
            return Effect<Never>::named({client, id, event}, "track(_:run:)",
                                        [client, id, event](const Effect<Never>::Callback&) {
                                          auto raw = client.rawClient ? client.rawClient() : nullptr;
                                          if (!raw) return;
                                          (void)raw->track(rawValue(event), id.rawValue);
                                        });
          },
  };
}

RemoteConfigEnvironment RemoteConfigEnvironment::fake() {
  // The entries have no names, so they must stay in the order in which the record declares its
  // members. Every operation gives the empty effect: no client is made, no file is touched, and a
  // caller gets no event to react to.
  return RemoteConfigEnvironment{
      [](const RemoteConfigSdkKey&, const DownloadInterval&) {
        return std::function<Effect<RemoteConfigClient>(architecture::Unit)>(
            [](architecture::Unit) { return Effect<RemoteConfigClient>::none(); });
      },
      [](const RemoteConfigClient&) { return Effect<Never>::none(); },
      Effect<Result<fs::path>>::none(),
      [](const fs::path&) { return Effect<Result<DataFile>>::none(); },
      [](const fs::path&, const DataFile&) { return Effect<Result<void>>::none(); },
      [](const RemoteConfigClient&) { return Effect<RemoteConfigUpdateEvent>::none(); },
      [](const RemoteConfigClient&, const DataFile&) { return Effect<RemoteConfigStartEvent>::none(); },
      [](const RemoteConfigClient&, const RemoteConfigResourceTimeout&) { return Effect<RemoteConfigStartEvent>::none(); },
      [](const RemoteConfigClient&, const RemoteConfigAttributes&) { return Effect<FeatureMap>::none(); },
      [](const RemoteConfigClient&, const root::AppInstanceId&, RemoteConfigEvent) { return Effect<Never>::none(); },
  };
}

}  // namespace app::services

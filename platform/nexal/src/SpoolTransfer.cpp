/*
 * Carries a transfer between an exporter and an importer through four spool files that share one
 * code. offerThroughSpool writes the offer and hands back the exporter's meeting; openSpoolOffer
 * reads that offer and hands back the importer's. The importer then sends a request, the exporter
 * answers with endorsements, and the importer closes with an ack. Both sides wait through
 * awaitFile, which polls the spool inside the engine's wait. The meetings own their spool and code
 * but keep references to the config and the engine, which must outlive them.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CrashPoint.h"
#include "Engine.h"
#include "Rendezvous.h"
#include "Transfer.h"

namespace platform::nexal::detail {

namespace {

// A spool failure while reading the other side's file.
BridgeError readFailure(const detail::SpoolError& error) {
  using Case = detail::SpoolError::Case;
  // Only `failure` leaves the switch: it has no rendezvous code of its own, so its text goes into
  // the core error below.
  switch (error.kind) {
    case Case::missing:
    case Case::exists: return rendezvous("unknownToken");
    case Case::unavailable: return rendezvous("serviceUnavailable");
    case Case::unsafe:
    case Case::damaged: return rendezvous("invalidData");
    case Case::failure: break;
  }
  return BridgeError::coreError("rendezvous: " + error.text);
}

// Files of transfers that ended long ago without cleaning up (their exporter was killed).
void removeStaleSpoolFiles(const Config& config, const detail::Spool& spool, std::string_view operation) {
  // The age limit is the same transferTimeout that bounds one wait in awaitFile. Nothing is logged
  // when nothing was removed.
  if (const auto removed = spool.removeStale(config.transferTimeout); removed > 0)
    log(config, LogType::info, fmt::format("{}: removed {} stale transfer files", operation, removed));
}

// Waits for the other side's file of `role` and answers its plaintext. `otherSideGone`, when
// given, ends the wait at once with "unknownToken" once it holds.
std::expected<std::string, BridgeError> awaitFile(const Config& config, Engine& engine, const detail::Spool& spool,
                                                  const std::string& code, detail::SpoolFile role,
                                                  std::string_view operation, std::string_view aborted,
                                                  const std::function<bool()>& otherSideGone = {}) {
  // The optional tells "not read yet" from a result: a default-constructed expected would already
  // count as a successful read of an empty string.
  std::optional<std::expected<std::string, detail::SpoolError>> got;
  bool gone = false;
  // The predicate answers true to end the wait. Each file gets the full transferTimeout anew,
  // counted from this call.
  const auto waited = engine.waitUntil(std::chrono::steady_clock::now() + config.transferTimeout, [&] {
    got = spool.read(code, role);
    // Only a missing file is worth waiting for. Text that was read, or another error such as
    // `damaged`, ends the wait and is sorted out below.
    if (*got || got->error().kind != detail::SpoolError::Case::missing) return true;
    // Asked only after the read found no file, so an answer that is already there is still
    // delivered when the other side has left since.
    gone = otherSideGone && otherSideGone();
    return gone;
  });
  // Comes before the look at `got`, which holds a plain `missing` in this case; the log then names
  // the real reason.
  if (gone && waited == Engine::Wait::ready) {
    log(config, LogType::error, std::string(operation) + ": the other side is gone");
    return std::unexpected(rendezvous("unknownToken"));
  }
  // Past this line the predicate has answered true, so `got` is set and may be dereferenced.
  if (waited != Engine::Wait::ready) return std::unexpected(waitFailure(config, waited, operation, aborted));
  if (!*got) {
    log(config, LogType::error, std::string(operation) + ": " + got->error().text);
    return std::unexpected(readFailure(got->error()));
  }
  return std::move(**got);
}

// Removes the named spool files when the transfer ends.
struct SpoolCleanup {
  SpoolCleanup(const detail::Spool& spool, const std::string& code, std::vector<detail::SpoolFile> roles)
      : spool(spool), code(code), roles(std::move(roles)) {}
  const detail::Spool& spool;
  const std::string& code;
  std::vector<detail::SpoolFile> roles;
  SpoolCleanup(const SpoolCleanup&) = delete;
  SpoolCleanup& operator=(const SpoolCleanup&) = delete;
  ~SpoolCleanup() {
    for (auto role : roles) spool.remove(code, role);
  }
};

// The exporter's end of a meeting, made once the offer is in the spool. Its lifetime is the
// transfer's: destroying it withdraws the offer, whatever the outcome.
class SpoolExport final : public ExportMeeting {
 public:
  SpoolExport(const Config& config, Engine& engine, detail::Spool spool, std::string code, detail::HeldFile held)
      : config_(config), engine_(engine), spool_(std::move(spool)), code_(std::move(code)), held_(std::move(held)) {}
  // Removes the importer's files as well as its own. Members are destroyed after this body, so the
  // offer is deleted while held_ still exists and is not seen as abandoned. The endorsement goes
  // too: destroying the export before awaitAck returns can take it from an importer that has not
  // read it yet.
  ~SpoolExport() override {
    for (auto role : {detail::SpoolFile::offer, detail::SpoolFile::request, detail::SpoolFile::endorsement,
                      detail::SpoolFile::ack})
      spool_.remove(code_, role);
  }
  const std::string& code() const override { return code_; }
  std::expected<std::string, BridgeError> awaitRequest() override {
    return awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::request, "export", kExportAborted);
  }
  std::expected<void, BridgeError> sendEndorsements(const std::string& json) override {
    if (auto written = spool_.write(code_, detail::SpoolFile::endorsement, json, true); !written)
      return std::unexpected(BridgeError::coreError("rendezvous: " + written.error().text));
    return {};
  }
  std::expected<void, BridgeError> awaitAck() override {
    // Only the arrival of the ack counts; its text is dropped.
    auto ack = awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::ack, "export", kExportAborted);
    if (!ack) return std::unexpected(ack.error());
    return {};
  }

 private:
  const Config& config_;
  Engine& engine_;
  detail::Spool spool_;
  std::string code_;
  // Held for as long as this export runs: an importer that finds the offer unheld knows that its
  // exporter died.
  detail::HeldFile held_;
};

// The importer's end of a meeting. It has no cleanup of its own on success: the files stay for the
// exporter, which still has to read the ack and removes them in its destructor.
class SpoolImport final : public ImportMeeting {
 public:
  SpoolImport(const Config& config, Engine& engine, detail::Spool spool, std::string code, std::string offer)
      : config_(config), engine_(engine), spool_(std::move(spool)), code_(std::move(code)), offer_(std::move(offer)) {}
  const std::string& offer() const override { return offer_; }
  std::expected<void, BridgeError> sendRequest(const std::string& json) override {
    // A request that already exists means the code has been taken up before, so it is answered
    // like an unknown code and not as a core error.
    if (auto written = spool_.write(code_, detail::SpoolFile::request, json, false); !written) {
      log(config_, LogType::error, "import: " + written.error().text);
      return std::unexpected(written.error().kind == detail::SpoolError::Case::exists
                                 ? rendezvous("unknownToken")
                                 : BridgeError::coreError("rendezvous: " + written.error().text));
    }
    return {};
  }
  std::expected<std::string, BridgeError> awaitEndorsements() override {
    detail::crashPoint("import.waiting");
    // The exporter counts as gone in two ways: it ended and its destructor removed the offer, or
    // it died and left an offer that nobody holds.
    auto text = awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::endorsement, "import", kImportAborted, [&] {
      return !spool_.exists(code_, detail::SpoolFile::offer) || spool_.abandoned(code_, detail::SpoolFile::offer);
    });
    // After a failed wait the request is withdrawn; left in place, it would make another
    // sendRequest with this code run into `exists`.
    if (!text) spool_.remove(code_, detail::SpoolFile::request);
    return text;
  }
  void sendAck(const std::string& json) override {
    // A failed ack is logged and not reported, so it does not undo the import; the exporter goes
    // on waiting in awaitAck until its own wait ends.
    if (auto acked = spool_.write(code_, detail::SpoolFile::ack, json, true); !acked)
      log(config_, LogType::error, "import: " + acked.error().text);
  }

 private:
  const Config& config_;
  Engine& engine_;
  detail::Spool spool_;
  std::string code_;
  std::string offer_;
};

}  // namespace

std::expected<detail::Spool, BridgeError> openSpool(const Config& config, std::string_view operation) {
  auto spool = detail::Spool::open(config.runtimeDir);
  if (!spool) {
    // The cause stays in the log; the caller learns only that the service is unavailable.
    log(config, LogType::error, std::string(operation) + ": " + spool.error().text);
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  return std::move(*spool);
}

std::expected<std::unique_ptr<ExportMeeting>, BridgeError> offerThroughSpool(const Config& config, Engine& engine,
                                                                            const std::string& offerJson) {
  auto spool = openSpool(config, "export");
  if (!spool) return std::unexpected(spool.error());
  removeStaleSpoolFiles(config, *spool, "export");
  // A code already in use is replaced by a new one. Attempts run from 0 to 8, so the ninth
  // collision in a row gives up; any other error gives up at once.
  for (int attempt = 0;; ++attempt) {
    std::string code = detail::newCode();
    auto written = spool->writeHeld(code, detail::SpoolFile::offer, offerJson);
    if (written) return std::make_unique<SpoolExport>(config, engine, std::move(*spool), std::move(code), std::move(*written));
    if (written.error().kind != detail::SpoolError::Case::exists || attempt == 8) {
      log(config, LogType::error, "export: " + written.error().text);
      return std::unexpected(BridgeError::coreError("rendezvous: " + written.error().text));
    }
  }
}

std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openSpoolOffer(const Config& config, Engine& engine,
                                                                         const std::string& code) {
  auto spool = openSpool(config, "import");
  if (!spool) return std::unexpected(spool.error());
  removeStaleSpoolFiles(config, *spool, "import");
  // An offer its exporter no longer holds will never be answered: it goes, and so does the wait.
  if (spool->abandoned(code, detail::SpoolFile::offer)) {
    log(config, LogType::info, "import: the exporter of this offer is gone");
    // The exporter's destructor, which would have removed these files, did not run, so the
    // importer does it here.
    for (auto role : {detail::SpoolFile::offer, detail::SpoolFile::request, detail::SpoolFile::endorsement,
                      detail::SpoolFile::ack})
      spool->remove(code, role);
    return std::unexpected(rendezvous("unknownToken"));
  }
  auto offerText = spool->read(code, detail::SpoolFile::offer);
  if (!offerText) {
    log(config, LogType::info, "import: " + offerText.error().text);
    return std::unexpected(readFailure(offerText.error()));
  }
  return std::make_unique<SpoolImport>(config, engine, std::move(*spool), code, std::move(*offerText));
}

}  // namespace platform::nexal::detail

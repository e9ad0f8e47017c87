#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvex/HalvexError.h"
#include "halvex/probes/Process.h"

namespace halvex {

// The operating system's version numbers.
struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;

  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// Runs a command-line tool on behalf of a probe host.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual ProcessResult run(const std::string& launchPath,
                            const std::optional<std::vector<std::string>>& arguments) const = 0;
};

// Runs real processes through Process::execute.
class LiveToolRunner final : public ToolRunner {
 public:
  ProcessResult run(const std::string& launchPath,
                    const std::optional<std::vector<std::string>>& arguments) const override;
};

// Answers with recorded tool output and remembers every call, in order. A call that has no
// recording fails the way a missing tool does: status -1 and a reason on standard error.
// Recording and running may happen on different threads.
class FakeToolRunner final : public ToolRunner {
 public:
  struct Call {
    std::string launchPath;
    std::optional<std::vector<std::string>> arguments;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // The result to give whenever `launchPath` is run with exactly `arguments`.
  void record(std::string launchPath, std::optional<std::vector<std::string>> arguments,
              ProcessResult result);

  ProcessResult run(const std::string& launchPath,
                    const std::optional<std::vector<std::string>>& arguments) const override;

  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Call, ProcessResult>> recordings_;
  mutable std::vector<Call> calls_;
};

// Where every probe gets its facts. A probe never touches the file system, a tool or the
// operating system except through its host, so tests point a probe at a fixture tree and at
// recorded tool output. Hosts are stateless (apart from a fake runner's call log) and may be
// used from any thread.
//
// Texts: every text that comes from a file or a tool is valid UTF-8 by the time a probe sees it
// (readText, run, and the platform calls all pass through ToValidUtf8). Only readFile hands out
// raw bytes, for binary formats.
class ProbeHost {
 public:
  virtual ~ProbeHost() = default;

  // ---- Files (absolute paths, as the probes name them) ----

  // The file's bytes, unchanged. Fails with the reason when the file is missing or unreadable.
  virtual std::expected<std::string, HalvexError> readFile(const std::string& path) const = 0;

  // Whether a file or folder exists at `path`. A path that cannot be examined counts as missing.
  virtual bool fileExists(const std::string& path) const = 0;

  // The names of the entries of a folder (not "." or ".."), sorted by name.
  virtual std::expected<std::vector<std::string>, HalvexError> listDirectory(
      const std::string& path) const = 0;

  // The file's contents as text: readFile with every ill-formed UTF-8 sequence replaced.
  std::expected<std::string, HalvexError> readText(const std::string& path) const;

  // ---- Tools ----

  // Runs the tool at `launchPath` and waits for it; output and error are valid UTF-8.
  virtual ProcessResult run(const std::string& launchPath,
                            const std::optional<std::vector<std::string>>& arguments =
                                std::nullopt) const = 0;

  // ---- Host facts ----

  // The machine's host name.
  virtual std::string hostName() const = 0;

  // ---- Platform calls ----
  // Each is written after what the probes expect of the platform; the defaults read the closest
  // Linux source through readFile, so a rooted host answers from its fixture tree and a test host
  // can make any of them fail by failing the read.

  // A string property of the platform-expert registry entry: "IOPlatformUUID" or
  // "IOPlatformSerialNumber" (the DMI product UUID and serial, as stored, without the file's one
  // trailing newline). Absent when it cannot be read, or for any other key.
  virtual std::optional<std::string> platformExpertProperty(std::string_view key) const;

  // A string-valued kernel setting by name; "hw.model" is the DMI product name. Absent when it
  // cannot be read, or for any other name.
  virtual std::optional<std::string> sysctlString(std::string_view name) const;

  // The operating system's version numbers: os-release's VERSION_ID refined by debian_version;
  // 0.0.0 when no version is named.
  virtual OperatingSystemVersion operatingSystemVersion() const;

  // The human-readable version text: "Version M.m.p", then " (Build B)" only where the system
  // names a build (os-release's BUILD_ID).
  virtual std::string operatingSystemVersionString() const;

  // ---- Calls of the authentication, security-software and volumes probes ----
  // Each has a default that reads the closest Linux source through the calls above (readFile,
  // listDirectory, run), so a rooted host answers from its fixture tree and a test host can
  // override any of them.

  // LocalAuthentication's policy check, which never evaluates the policy and shows no prompt.
  enum class LAPolicy : int {
    deviceOwnerAuthenticationWithBiometrics = 1,
    deviceOwnerAuthentication = 2,
    deviceOwnerAuthenticationWithWatch = 3,
  };
  // Why a policy cannot be evaluated: `code` is the check's own error code (passcodeNotSet -5,
  // biometryNotAvailable -6, biometryNotEnrolled -7, watchNotAvailable -11 and so on), absent
  // for a failure of another kind.
  struct PolicyError {
    std::optional<int> code;
    std::string localizedDescription;
    friend bool operator==(const PolicyError&, const PolicyError&) = default;
  };
  struct PolicyAnswer {
    bool canEvaluate = false;
    std::optional<PolicyError> error;
    friend bool operator==(const PolicyAnswer&, const PolicyAnswer&) = default;
  };
  // The password policy from "passwd -S" of the calling user, biometrics from the fingerprint
  // daemon's enrolled fingers (run through `run`); the watch is never available.
  virtual PolicyAnswer canEvaluatePolicy(LAPolicy policy) const;

  // The kind of biometry a context offers (the platform's numbers).
  enum class LABiometryType : int { none = 0, touchID = 1, faceID = 2 };
  // The fingerprint kind when the fingerprint daemon has a reader (asked through `run`), none
  // otherwise; a face reader is never reported.
  virtual LABiometryType biometryType() const;

  // Whether a Secure Enclave key can be made (the Enclave library's test), or the failure's text.
  virtual std::expected<bool, std::string> isSecureEnclaveAvailable() const;

  // ---- Volumes ----
  // One fact of a volume: a text, a truth value or a number.
  struct VolumeFact {
    enum class Kind { text, boolean, number };
    Kind kind = Kind::text;
    std::string text;
    bool boolean = false;
    std::int64_t number = 0;
    friend bool operator==(const VolumeFact&, const VolumeFact&) = default;
  };
  // A disk description: facts keyed by the description's keys ("DAVolumeName",
  // "DAMediaEncrypted", "DAMediaRemovable").
  using DiskDescription = std::map<std::string, VolumeFact, std::less<>>;

  // The mount points of the mounted volumes in mount-table order: the block-device file systems of
  // /proc/self/mountinfo, one per file system. Absent when the mount table cannot be read.
  virtual std::optional<std::vector<std::string>> mountedVolumeURLs() const;

  // The description of the disk under the volume mounted at `volumeURL` (label, dm-crypt under it,
  // removable media, from sysfs and the device manager's records), holding only what can be told.
  // Absent when no mounted volume has that mount point.
  virtual std::optional<DiskDescription> diskDescription(const std::string& volumeURL) const;

  // The volume's own resource value for one key ("NSURLVolumeNameKey", "NSURLVolumeIsEncryptedKey",
  // "NSURLVolumeIsRemovableKey"). The machine's own host asks the mounted file system for its
  // label; nothing else can be told from the mount point, and a fixture tree has no live volumes.
  virtual std::optional<VolumeFact> volumeResourceValue(const std::string& volumeURL, std::string_view key) const;

  // ---- Tools this platform lacks ----
  // Property lists are read through readFile and parsed by the probes themselves.
  //
  // The answer, given in process, of a tool that Linux does not have; nothing for any other tool.
  // "/usr/bin/fdesetup status" prints "FileVault is On." or "FileVault is Off." from whether the
  // root file system lies on dm-crypt, and exits with status 1 when that cannot be told. The
  // machine's own host consults this before it starts a real tool.
  std::optional<ProcessResult> toolAnsweredInProcess(const std::string& launchPath,
                                                     const std::optional<std::vector<std::string>>& arguments) const;
};

// A host whose absolute paths are mapped into a folder: "/etc/os-release" is read from
// <root>/etc/os-release. Tools run through the given runner (by default a fake runner with
// nothing recorded, so a test never starts a real tool by accident); the host name is fixed.
// A path that would climb out of the root counts as missing.
class RootedHost : public ProbeHost {
 public:
  explicit RootedHost(std::filesystem::path root,
                      std::shared_ptr<const ToolRunner> runner = std::make_shared<FakeToolRunner>(),
                      std::string hostName = "localhost");

  std::expected<std::string, HalvexError> readFile(const std::string& path) const override;
  bool fileExists(const std::string& path) const override;
  std::expected<std::vector<std::string>, HalvexError> listDirectory(
      const std::string& path) const override;
  ProcessResult run(const std::string& launchPath,
                    const std::optional<std::vector<std::string>>& arguments =
                        std::nullopt) const override;
  std::string hostName() const override;

  const std::filesystem::path& root() const noexcept { return root_; }

 protected:
  // The real path behind an absolute probe path, or nothing when it leaves the root.
  std::optional<std::filesystem::path> mapped(const std::string& path) const;

  const ToolRunner& runner() const noexcept { return *runner_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<const ToolRunner> runner_;
  std::string hostName_;
};

// The machine itself: the real file system, real processes and the real host name.
class LiveHost : public RootedHost {
 public:
  LiveHost();

  ProcessResult run(const std::string& launchPath,
                    const std::optional<std::vector<std::string>>& arguments =
                        std::nullopt) const override;
  std::string hostName() const override;
};

// The live host that the probes use when the caller passes none.
const ProbeHost& liveHost();

}  // namespace halvex
